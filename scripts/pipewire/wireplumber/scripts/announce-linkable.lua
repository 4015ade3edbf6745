-- Tells the session's clients when the policy can link streams to a node: once a node's session
-- item is active, the default metadata holds "session.linkable" = the node's object.serial for the
-- node's id (the serial, unlike the id, is never given to another node). A stream that names a
-- target the policy does not know yet is refused ("no node available") and never tried again, so
-- a client that starts a stream right after a node appeared waits for this mark.

local metadata_om = ObjectManager {
  Interest {
    type = "metadata",
    Constraint { "metadata.name", "=", "default" },
  }
}

local linkables_om = ObjectManager {
  Interest {
    type = "SiLinkable",
    Constraint { "item.factory.name", "c", "si-audio-adapter", "si-node" },
    Constraint { "item.node.type", "=", "device" },
    Constraint { "active-features", "!", 0, type = "gobject" },
  }
}

local function announce(si)
  local metadata = metadata_om:lookup()
  local id = tonumber(si.properties["node.id"])
  local serial = si.properties["object.serial"]
  if metadata and id and serial then
    metadata:set(id, "session.linkable", "Spa:String", serial)
  end
end

linkables_om:connect("object-added", function (_, si) announce(si) end)
metadata_om:connect("object-added", function ()
  for si in linkables_om:iterate() do announce(si) end
end)

metadata_om:activate()
linkables_om:activate()
