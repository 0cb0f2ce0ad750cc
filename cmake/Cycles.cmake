# Upward links between folder libraries (see the top-level CMakeLists.txt).
function(quillmoor_upward from to)
  if(TARGET qm_${from} AND TARGET qm_${to})
    target_link_libraries(qm_${from} PUBLIC qm_${to})
    set_property(TARGET qm_${from} PROPERTY LINK_INTERFACE_MULTIPLICITY 10)
  endif()
endfunction()

quillmoor_upward(core server)       # the configuration loader reloads the TLS certificates
quillmoor_upward(core stream)       # the event log and the loader read the mount registry
quillmoor_upward(server stream)     # listeners create receivers; start and stop drive the mounts
quillmoor_upward(stream directory)  # every mount owns its directory publication
quillmoor_upward(stream webpanel)   # receivers offer each request to the panel
