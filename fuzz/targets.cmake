# What a fuzz target needs at link time, whether libFuzzer or the replay
# driver runs it: the bit-flip target answers the searches' readings of the
# clock itself (flip_fuzz.cc).
function(dunor_fuzz_target_link target name)
  if(name STREQUAL "flip")
    target_link_options(${target} PRIVATE -Wl,--wrap=clock_gettime)
  endif()
endfunction()
