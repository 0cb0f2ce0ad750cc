# Upward links between folder libraries (see the top-level CMakeLists.txt and HACKING.md).
# Every other call upwards goes through a hook that the top library (process/Hooks.cpp) installs
# at start; scripts/check-layers.py fails on any upward include not declared here.
function(quillmoor_upward from to)
  if(TARGET qm_${from} AND TARGET qm_${to})
    target_link_libraries(qm_${from} PUBLIC qm_${to})
    set_property(TARGET qm_${from} PROPERTY LINK_INTERFACE_MULTIPLICITY 10)
  endif()
endfunction()

# A mount owns its directory publication and drives it from its settings and source events,
# while the publication reads the mount it lists: the two are one unit split over two folders.
quillmoor_upward(stream directory)
# A receiver offers each complete request to the web panel, which answers it from the mounts,
# sources and receivers it shows; the panel is the receiver's other half of the request phase.
quillmoor_upward(stream webpanel)
