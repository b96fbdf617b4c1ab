# The event log's message table: src/service/windows/event_messages.mc compiled by windmc into
# generated/event_messages.h (the event ids, for the code) and generated/MSG00409.bin (the table,
# for the version resource script).
find_program(ZERLO_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
set(ZERLO_EVENT_MESSAGES_MC ${PROJECT_SOURCE_DIR}/src/service/windows/event_messages.mc)
set(ZERLO_EVENT_MESSAGES_H ${ZERLO_GENERATED_DIR}/event_messages.h)
set(ZERLO_EVENT_MESSAGES_BIN ${ZERLO_GENERATED_DIR}/MSG00409.bin)
add_custom_command(
  OUTPUT ${ZERLO_EVENT_MESSAGES_H} ${ZERLO_EVENT_MESSAGES_BIN} ${ZERLO_GENERATED_DIR}/event_messages.rc
  COMMAND ${ZERLO_WINDMC} -h ${ZERLO_GENERATED_DIR} -r ${ZERLO_GENERATED_DIR} ${ZERLO_EVENT_MESSAGES_MC}
  DEPENDS ${ZERLO_EVENT_MESSAGES_MC}
  COMMENT "Compiling the event messages"
  VERBATIM)
