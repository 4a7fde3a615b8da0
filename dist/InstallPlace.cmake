# The record of the folders the installs into one place made: a file in
# `records` (a folder) named after the place, DESTDIR and prefix together, so
# that installs into different places never share one.
function(install_place_record out records destdir prefix)
  string(SHA256 place "DESTDIR=${destdir}\nprefix=${prefix}")
  string(SUBSTRING "${place}" 0 16 place)
  set(${out} "${records}/${place}.txt" PARENT_SCOPE)
endfunction()
