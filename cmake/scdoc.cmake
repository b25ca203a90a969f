# Turns a man page source into roff: cmake -DSCDOC=... -DINPUT=x.1.scd -DOUTPUT=x.1 -P scdoc.cmake
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc could not turn ${INPUT} into a man page")
endif()
