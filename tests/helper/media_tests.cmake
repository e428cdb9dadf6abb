# The media key tests run the adapter bundle laid out beside the built helper.
foreach(target helper_media_adapter_search_test helper_media_mpris_test helper_media_volume_test)
  if(TARGET ${target})
    add_dependencies(${target} orv_media_adapter_bundle)
  endif()
endforeach()
