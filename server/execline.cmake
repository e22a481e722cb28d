# The Exec= value that names one program path, as the bus reads an activation file (and a launcher a
# desktop entry): the value is first unescaped as a desktop entry string (\\ \n \t \r; any other backslash
# makes the bus reject the whole file), then split into words like a shell, where inside double quotes a
# backslash escapes " ` $ and \. A path of plain characters stays as it is. Kept in step with execLine() in
# registration.cpp; tests/e2e/package.sh compares the two.
function(tarnwick_exec_line path out)
  if(path MATCHES "^[A-Za-z0-9/._+,:@%=-]+$")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\\" "\\\\" word "${path}")
  string(REPLACE "\"" "\\\"" word "${word}")
  string(REPLACE "`" "\\`" word "${word}")
  string(REPLACE "$" "\\$" word "${word}")
  set(word "\"${word}\"")
  string(REPLACE "\\" "\\\\" word "${word}")
  string(REPLACE "\n" "\\n" word "${word}")
  string(REPLACE "\t" "\\t" word "${word}")
  string(REPLACE "\r" "\\r" word "${word}")
  set(${out} "${word}" PARENT_SCOPE)
endfunction()
