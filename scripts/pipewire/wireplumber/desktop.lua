-- What a desktop session manager adds: the desktop portal's permission store, read over D-Bus,
-- and the access policy that grants portal clients the cameras (nodes with media.role Camera and
-- media.class Video/Source) that their application may use.
components = {
  { "libwireplumber-module-portal-permissionstore", type = "module" },
  { "access/access-portal.lua", type = "script/lua" },
}
