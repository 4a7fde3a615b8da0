# Included by ctest after the discovered app tests.
#
# One of the image-format plugins this test loads leaves a dynamic
# thread-local block whose record, as the sanitizer's __tls_get_addr hook
# keeps it, has a bogus address and size ("DTLS 17 at 0x…c9e"); the leak
# checker's tracer crashes reading it ("Tracer caught signal 11") after the
# test has passed. Without the hook the leak scan runs whole over the
# stacks, static thread-locals and globals, so leaks are still reported.
set_tests_properties("ThumbnailCacheTests.TheRealGeneratorFitsImagesAndRefusesHostileFiles"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=intercept_tls_get_addr=0")
