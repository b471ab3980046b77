# SPDX-License-Identifier: MIT
# The release artifacts, made by CPack's External generator after it has
# installed fileeq into a staging tree: each with the tool made for it
# (dpkg-deb, rpmbuild, GNU tar and gzip, zip), and reproducibly. Entry
# times are SOURCE_DATE_EPOCH when it is set, else the release date; owners
# are root, numerically; permissions and order are fixed; nothing depends on
# the build path, the time zone, the umask, the host or the user.
# The tarball and the ZIP hold README.md with the notes it links to, in doc/.
#   Linux:   fileeq_<v>_<arch>.deb, fileeq-<v>-1.<arch>.rpm,
#            fileeq-<v>-linux-<arch>.tar.gz, SHA256SUMS
#   Windows: fileeq-<v>-win64.zip, SHA256SUMS
cmake_minimum_required(VERSION 3.25)

set(version ${CPACK_PACKAGE_VERSION})
set(out ${CPACK_PACKAGE_DIRECTORY})
set(work ${CPACK_TOPLEVEL_DIRECTORY}/dist)
set(staging ${CPACK_TEMPORARY_DIRECTORY})
set(source ${CPACK_FILEEQ_SOURCE_DIR})
set(build ${CPACK_FILEEQ_BINARY_DIR})

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  set(epoch ${CPACK_FILEEQ_EPOCH})
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
set(ENV{TZ} UTC0)
set(ENV{LC_ALL} C.UTF-8)

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Fixed permissions (directories and programs 0755, the rest 0644) and
# every entry's time at the epoch, whatever the umask and the clock were.
function(normalize tree)
  run(find ${tree} -type d -exec chmod 0755 {} +)
  run(find ${tree} -type f -exec chmod 0644 {} +)
  foreach(program IN LISTS ARGN)
    run(chmod 0755 ${tree}/${program})
  endforeach()
  run(find ${tree} -exec touch -h -d @${epoch} {} +)
endfunction()

# A fresh directory with copies of the given files.
function(stage dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(file IN LISTS ARGN)
    file(COPY ${file} DESTINATION ${dir})
  endforeach()
endfunction()

# README.md with the other documents, and the notes it links to in doc/,
# into an archive's folder.
set(notes ${source}/doc/performance.md ${source}/doc/platforms.md ${source}/doc/releasing.md)
function(stage_documents dir)
  file(COPY ${source}/LICENSE ${source}/README.md ${source}/CHANGELOG.md DESTINATION ${dir})
  file(MAKE_DIRECTORY ${dir}/doc)
  file(COPY ${notes} DESTINATION ${dir}/doc)
endfunction()

function(checksums)
  run(sha256sum ${ARGN} WORKING_DIRECTORY ${out} OUTPUT_FILE ${out}/SHA256SUMS)
endfunction()

file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work} ${out})

if(CPACK_FILEEQ_WINDOWS)
  # fileeq.exe stripped with the epoch as its link time (GNU strip writes
  # SOURCE_DATE_EPOCH into the PE header), with the documents beside it.
  set(top fileeq-${version}-win64)
  set(zip ${top}.zip)
  stage(${work}/${top} ${staging}/fileeq.exe)
  stage_documents(${work}/${top})
  run(${CPACK_FILEEQ_STRIP} ${work}/${top}/fileeq.exe)
  normalize(${work}/${top} fileeq.exe)
  file(REMOVE ${out}/${zip})
  # zip stores local times: the time zone is UTC. -X leaves out the owner
  # and the extra time fields; the names are given in a fixed order.
  run(zip -X -9 -q ${out}/${zip} ${top}/CHANGELOG.md ${top}/LICENSE ${top}/README.md
      ${top}/doc/performance.md ${top}/doc/platforms.md ${top}/doc/releasing.md ${top}/fileeq.exe
      WORKING_DIRECTORY ${work})
  checksums(${zip})
  file(REMOVE_RECURSE ${work})
  return()
endif()

if(NOT CPACK_FILEEQ_STATIC)
  message(FATAL_ERROR "The release artifacts hold the static binary: configure with FILEEQ_STATIC=ON")
endif()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND uname -m OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(deb fileeq_${version}_${deb_arch}.deb)
set(rpm fileeq-${version}-1.${arch}.rpm)
set(tgz fileeq-${version}-linux-${arch}.tar.gz)
set(prefix ${staging}${CPACK_PACKAGING_INSTALL_PREFIX})

# The Debian package: the staged tree, its control file and md5sums.
set(tree ${work}/deb)
file(COPY ${prefix}/ DESTINATION ${tree}/usr)
file(GLOB_RECURSE files RELATIVE ${tree} ${tree}/*)
list(SORT files)
set(kib 0)
set(md5sums "")
foreach(f IN LISTS files)
  file(SIZE ${tree}/${f} size)
  math(EXPR kib "${kib} + (${size} + 1023) / 1024")
  file(MD5 ${tree}/${f} md5)
  string(APPEND md5sums "${md5}  ${f}\n")
endforeach()
file(GLOB_RECURSE dirs LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
list(REMOVE_ITEM dirs ${files})
list(LENGTH dirs dir_count)
math(EXPR kib "${kib} + ${dir_count}") # a directory counts one KiB, as dpkg counts it
string(REPLACE "\n" "\n " description " ${CPACK_FILEEQ_DESCRIPTION}")
file(WRITE ${tree}/DEBIAN/control
"Package: fileeq
Version: ${version}
Architecture: ${deb_arch}
Maintainer: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}
Installed-Size: ${kib}
Section: ${CPACK_DEBIAN_PACKAGE_SECTION}
Priority: ${CPACK_DEBIAN_PACKAGE_PRIORITY}
Description: ${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
${description}
")
file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")
normalize(${tree} usr/bin/fileeq)
run(dpkg-deb --root-owner-group -Zxz -z9 -Sextreme --threads-max=1 --build ${tree} ${out}/${deb})

# The RPM package: binary, man page and license, built by rpmbuild from a
# spec whose changelog is this version's entry.
set(tree ${work}/rpm-tree)
file(MAKE_DIRECTORY ${tree}/usr/bin ${tree}/usr/share/man/man1 ${tree}/usr/share/licenses/fileeq)
file(COPY ${prefix}/bin/fileeq DESTINATION ${tree}/usr/bin)
file(COPY ${prefix}/share/man/man1/fileeq.1.gz DESTINATION ${tree}/usr/share/man/man1)
file(COPY ${source}/LICENSE DESTINATION ${tree}/usr/share/licenses/fileeq)
normalize(${tree} usr/bin/fileeq)
configure_file(${source}/packaging/fileeq.spec.in ${work}/fileeq.spec @ONLY)
run(rpmbuild -bb --quiet
    --define "_topdir ${work}/rpm"
    --define "_rpmdir ${out}"
    --define "_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm"
    --define "fileeq_tree ${tree}"
    --define "_buildhost reproducible"
    --define "use_source_date_epoch_as_buildtime 1"
    --define "clamp_mtime_to_source_date_epoch 1"
    --define "source_date_epoch_from_changelog 0"
    --define "__os_install_post %{nil}"
    --define "debug_package %{nil}"
    --define "_build_id_links none"
    --define "_binary_payload w9.gzdio"
    ${work}/fileeq.spec)

# The tarball: the binary, the man page and the documents, in one folder.
set(top fileeq-${version}-linux-${arch})
stage(${work}/tar/${top} ${prefix}/bin/fileeq ${build}/fileeq.1)
stage_documents(${work}/tar/${top})
normalize(${work}/tar/${top} fileeq)
run(tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@${epoch} --format=gnu
    -cf ${work}/${top}.tar -C ${work}/tar ${top})
run(gzip -9n -c ${work}/${top}.tar OUTPUT_FILE ${out}/${tgz})

checksums(${deb} ${rpm} ${tgz})
file(REMOVE_RECURSE ${work})
