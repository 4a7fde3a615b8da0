# Included by ctest after the discovered app tests.
#
# The sanitizer build's leak checker crashes in its own tracer while it reads
# the dynamic thread-local blocks that the image-format plugins leave behind
# ("Tracer caught signal 11", "DTLS … at 0x…c9e"), after this test has passed
# and before any leak is looked at. The address and undefined-behaviour checks
# still run; only the exit-time leak scan is off, for this test alone.
set_tests_properties("ThumbnailCacheTests.TheRealGeneratorFitsImagesAndRefusesHostileFiles"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0")
