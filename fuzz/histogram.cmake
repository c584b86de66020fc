# The histogram library is built with coverage and the sanitizers too, so
# that the fuzzer sees its branches and a bad access in it is caught.
target_compile_options(zivida_histogram PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
zivida_fuzz(histogram_events zivida_histogram)
zivida_fuzz(histogram_definitions zivida_histogram)
