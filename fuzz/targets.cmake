# The fuzz targets, one per reader of outside input: name, source, the stage library holding the
# reader. The fuzz build (this folder) and the replays of the normal test suite both read this list.
set(QUARN_FUZZ_TARGETS
  read_claude_code read_claude_code.cpp quarn_capture
  read_cursor read_cursor.cpp quarn_capture
  read_copilot read_copilot.cpp quarn_capture
  read_auto read_auto.cpp quarn_capture
  read_cursor_bubble read_cursor_bubble.cpp quarn_capture
  json json.cpp quarn_model
  reflection reflection.cpp quarn_dispose
  markers markers.cpp quarn_store
  catalog catalog.cpp quarn_realize
  filing filing.cpp quarn_realize
  hook hook.cpp quarn_hosts
  mcp mcp.cpp quarn_mcp
  settings_file settings_file.cpp quarn_hosts
  web_request web_request.cpp quarn_web)

# quarn_for_each_fuzz_target(<function>): calls <function>(name source stage) for every target.
function(quarn_for_each_fuzz_target fn)
  list(LENGTH QUARN_FUZZ_TARGETS n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET QUARN_FUZZ_TARGETS ${i} name)
    list(GET QUARN_FUZZ_TARGETS ${j} source)
    list(GET QUARN_FUZZ_TARGETS ${k} stage)
    cmake_language(CALL ${fn} ${name} ${source} ${stage})
  endforeach()
endfunction()
