# Part of every install, run before the first file is copied: adds each
# destination directory that does not exist yet, and each missing parent of one,
# to install_dirs.txt beside install_manifest.txt, for uninstall. Expects
# tulk_install_dirs (relative to the prefix, or absolute) and tulk_record_dir.
#
# Only installs by cmake itself (cmake --install, the install target) are
# recorded: a packager's staging install is thrown away whole.
if(NOT DEFINED CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

if(CMAKE_INSTALL_COMPONENT)
  set(record "${tulk_record_dir}/install_dirs_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(record "${tulk_record_dir}/install_dirs.txt")
endif()

# A second install into the same place keeps what the first one created.
set(created)
if(EXISTS "${record}")
  file(STRINGS "${record}" created)
endif()
# Like the manifest, the record holds paths without DESTDIR.
foreach(dir IN LISTS tulk_install_dirs)
  if(IS_ABSOLUTE "${dir}")
    set(path "${dir}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH path)
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  while(NOT EXISTS "$ENV{DESTDIR}${path}" AND NOT IS_SYMLINK "$ENV{DESTDIR}${path}")
    list(APPEND created "${path}")
    cmake_path(GET path PARENT_PATH parent)
    if(parent STREQUAL path)
      break()
    endif()
    set(path "${parent}")
  endwhile()
endforeach()
list(REMOVE_DUPLICATES created)
string(REPLACE ";" "\n" text "${created}")
file(WRITE "${record}" "${text}\n")
