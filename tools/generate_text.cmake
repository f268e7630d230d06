# Writes what `PROGRAM --generate WHAT` prints to OUTPUT, failing the build
# when the program fails (a man page or completion script is never left
# half written or empty).
# cmake -DPROGRAM=... -DWHAT=man|bash|zsh -DOUTPUT=... -P generate_text.cmake
execute_process(COMMAND "${PROGRAM}" --generate "${WHAT}"
  OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE rc)
file(SIZE "${OUTPUT}.tmp" size)
if(NOT rc EQUAL 0 OR size EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} --generate ${WHAT} failed (${rc})")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
