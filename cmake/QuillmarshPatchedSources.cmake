# quillmarsh_prepare_patched_sources(NAME n STAMP f PRISTINE dir OVERLAY dir PATCHES p1 p2 ...
#                                    OUT dir WORK dir)
# A third-party source tree with our additions (ggml, cpp-httplib): stages pristine + overlay
# + patches in WORK, then copies into OUT only the files whose content changed, and removes
# from OUT what the stage no longer has. Skipped entirely when the inputs' digest matches the
# last run. NAME names the library in messages; STAMP is the pristine file whose digest stands
# for its release.
function(quillmarsh_prepare_patched_sources)
  cmake_parse_arguments(G "" "PRISTINE;OVERLAY;OUT;WORK;NAME;STAMP" "PATCHES" ${ARGN})
  if(NOT G_NAME OR NOT G_STAMP)
    message(FATAL_ERROR "quillmarsh_prepare_patched_sources needs NAME and STAMP")
  endif()

  set(digest_input "")
  file(GLOB_RECURSE overlay_files RELATIVE "${G_OVERLAY}" "${G_OVERLAY}/*")
  list(SORT overlay_files)
  foreach(f IN LISTS overlay_files)
    file(SHA256 "${G_OVERLAY}/${f}" h)
    string(APPEND digest_input "overlay ${f} ${h}\n")
  endforeach()
  foreach(p IN LISTS G_PATCHES)
    file(SHA256 "${p}" h)
    get_filename_component(n "${p}" NAME)
    string(APPEND digest_input "patch ${n} ${h}\n")
  endforeach()
  file(SHA256 "${G_PRISTINE}/${G_STAMP}" h)
  string(APPEND digest_input "pristine ${G_PRISTINE} ${h}\n")
  string(SHA256 digest "${digest_input}")

  set(stamp "${G_OUT}/.prepared-digest")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" old)
    if(old STREQUAL digest)
      return()
    endif()
  endif()

  message(STATUS "Preparing ${G_NAME} with our additions")
  file(REMOVE_RECURSE "${G_WORK}")
  file(MAKE_DIRECTORY "${G_WORK}")
  file(COPY "${G_PRISTINE}/" DESTINATION "${G_WORK}")
  if(overlay_files)
    file(COPY "${G_OVERLAY}/" DESTINATION "${G_WORK}")
  endif()

  # Each hunk must meet its whole context at the line it names: ggml repeats short blocks (an early
  # return of the threads other than the first, a switch's cases), and a hunk taken with fuzz or
  # moved to the nearest match could edit another function without an error. A patch made
  # against pristine + overlay + the patches before it applies exactly; one that no longer does
  # is refreshed there. Text before a patch's first file header is its description.
  find_program(PATCH_EXE patch REQUIRED)
  foreach(p IN LISTS G_PATCHES)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
        "${PATCH_EXE}" -p1 --batch --forward --no-backup-if-mismatch --fuzz=0 -i "${p}"
      WORKING_DIRECTORY "${G_WORK}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${G_NAME} patch ${p} does not apply:\n${out}${err}")
    endif()
    if(out MATCHES "Hunk #[0-9]+ succeeded at [0-9]+ \\(offset")
      message(FATAL_ERROR "${G_NAME} patch ${p} applies away from the lines it names:\n${out}${err}")
    endif()
  endforeach()

  file(GLOB_RECURSE staged RELATIVE "${G_WORK}" "${G_WORK}/*")
  foreach(f IN LISTS staged)
    get_filename_component(d "${G_OUT}/${f}" DIRECTORY)
    file(MAKE_DIRECTORY "${d}")
    file(COPY_FILE "${G_WORK}/${f}" "${G_OUT}/${f}" ONLY_IF_DIFFERENT)
  endforeach()
  if(EXISTS "${G_OUT}")
    file(GLOB_RECURSE present RELATIVE "${G_OUT}" "${G_OUT}/*")
    list(REMOVE_ITEM present ".prepared-digest")
    if(staged)
      list(REMOVE_ITEM present ${staged})
    endif()
    foreach(f IN LISTS present)
      file(REMOVE "${G_OUT}/${f}")
    endforeach()
  endif()
  file(REMOVE_RECURSE "${G_WORK}")
  file(WRITE "${stamp}" "${digest}")
endfunction()
