# Code signing of deliverables: orvane_sign(<target> IDENTIFIER <id> [ENTITLEMENTS <plist>] [HARDENED])
# signs the target's executable after every link with the development team identity.
function(orvane_sign target)
  # Filled in when the signing tool exists.
endfunction()
