# cmake -DNODE_MODULES=<folder> -DOUTDIR=<folder> -P PanelScripts.cmake
# Writes the browser libraries that panel pages load, taken from the npm packages pinned in
# package-lock.json (installed by scripts/install-deps.sh), each with its license text in front:
# jquery.min.js (jQuery 1.11.1) and swfobject.js (SWFObject 2.2).
set(_jquery ${NODE_MODULES}/jquery)
set(_swfobject ${NODE_MODULES}/swfobject)
foreach(_needed ${_jquery}/dist/jquery.min.js ${_jquery}/MIT-LICENSE.txt ${_swfobject}/index.js)
  if(NOT EXISTS ${_needed})
    message(FATAL_ERROR "${_needed} is missing: run scripts/install-deps.sh first")
  endif()
endforeach()
file(MAKE_DIRECTORY ${OUTDIR})

file(READ ${_jquery}/MIT-LICENSE.txt _license)
file(READ ${_jquery}/dist/jquery.min.js _code)
# The source map is not served.
string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*" "" _code "${_code}")
file(WRITE ${OUTDIR}/jquery.min.js.tmp "/*!\n${_license}*/\n${_code}")
file(COPY_FILE ${OUTDIR}/jquery.min.js.tmp ${OUTDIR}/jquery.min.js ONLY_IF_DIFFERENT)
file(REMOVE ${OUTDIR}/jquery.min.js.tmp)

# The package ships the library's own file, whose first comment is its license notice (MIT),
# with a CommonJS export appended that a page has no use for.
file(READ ${_swfobject}/index.js _code)
string(REPLACE "module.exports=swfobject;" "" _code "${_code}")
file(WRITE ${OUTDIR}/swfobject.js.tmp "${_code}")
file(COPY_FILE ${OUTDIR}/swfobject.js.tmp ${OUTDIR}/swfobject.js ONLY_IF_DIFFERENT)
file(REMOVE ${OUTDIR}/swfobject.js.tmp)
