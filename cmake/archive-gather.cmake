# Run by CPack once each generator has packed: copies what it made into the
# gathering directory and writes there SHA256SUMS, for `sha256sum -c`, over
# every archive and Linux package of this version that the directory holds.
set(dir "${CPACK_QUENDRIX_ARCHIVE_DIR}")
file(MAKE_DIRECTORY "${dir}")
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  file(COPY "${archive}" DESTINATION "${dir}")
endforeach()
file(GLOB archives RELATIVE "${dir}"
     "${dir}/quendrix-${CPACK_PACKAGE_VERSION}-*.tar.gz"
     "${dir}/quendrix-${CPACK_PACKAGE_VERSION}-*.zip"
     "${dir}/quendrix_${CPACK_PACKAGE_VERSION}-*.deb"
     "${dir}/quendrix-${CPACK_PACKAGE_VERSION}-*.rpm")
list(SORT archives)
set(sums "")
foreach(name IN LISTS archives)
  file(SHA256 "${dir}/${name}" hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${dir}/SHA256SUMS" "${sums}")
message(STATUS "${dir}/SHA256SUMS lists ${archives}")
