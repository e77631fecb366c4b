# Embeds the console into zs_api: web/dist when it has been built, else web/placeholder.
function(zs_embed_web target)
  set(root ${PROJECT_SOURCE_DIR}/web/dist)
  if(NOT EXISTS ${root}/index.html)
    set(root ${PROJECT_SOURCE_DIR}/web/placeholder)
  endif()
  # Re-globbed at build time, so building web/dist later switches over on the next build.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/dist/* ${PROJECT_SOURCE_DIR}/web/placeholder/*)
  set(out ${PROJECT_BINARY_DIR}/generated/web_files.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedWebGen.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedWebGen.cmake
    COMMENT "Embedding console files from ${root}")
  target_sources(${target} PRIVATE ${out})
endfunction()
