-- What the headless session manager runs: the default metadata, a session item for each node,
-- and the policy that links a stream to its target (target.object, by name or serial). No device
-- monitors, no access control via a portal, no logind, no device reservation: none of those work
-- without D-Bus, and the session has no devices.

local policy = {
  ["move"] = true,                   -- follow target.object changes in the default metadata
  ["follow"] = true,
  ["filter.forward-format"] = false,
  ["audio.no-dsp"] = false,
  ["duck.level"] = 0.3,
  -- A node that has been idle (no consumer) for 5 s, or its session.suspend-timeout-seconds
  -- (0: never), is suspended: its format is cleared and its buffers are freed.
  { "suspend-node.lua", type = "script/lua" },
}

components = {
  { "libwireplumber-module-metadata", type = "module" },
  { "libwireplumber-module-si-node", type = "module" },
  { "libwireplumber-module-si-audio-adapter", type = "module" },
  { "libwireplumber-module-si-standard-link", type = "module" },
  { "libwireplumber-module-si-audio-endpoint", type = "module" },  -- policy-node.lua asks for it
  { "libwireplumber-module-default-nodes-api", type = "module" },
  { "create-item.lua", type = "script/lua", args = policy },
  { "policy-node.lua", type = "script/lua", args = policy },
  -- Marks each node in the default metadata once the policy can link streams to it.
  { "announce-linkable.lua", type = "script/lua" },
  -- A node that has been idle (no consumer) for 5 s, or its session.suspend-timeout-seconds
  -- (0: never), is suspended: its format is cleared and its buffers are freed.
  { "suspend-node.lua", type = "script/lua" },
}
