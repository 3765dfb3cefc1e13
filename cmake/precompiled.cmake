# Precompiled headers: the standard library, nlohmann-json and fmt are parsed
# by nearly every file; the tests add GoogleTest. Precompiling them once per
# target pays for itself many times over.
set(KELVOR_PCH_COMMON
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

function(kelvor_precompile target)
  if(KELVOR_PCH)
    target_precompile_headers(${target} PRIVATE ${KELVOR_PCH_COMMON} ${ARGN})
  endif()
endfunction()

# Unity builds: the library and the test program compile their files in
# batches, one compiler run per batch, so the templates every file
# instantiates (JSON, fmt, GoogleTest, Boost) are compiled once a batch
# instead of once a file. Files that cannot share a batch (X11's headers
# define macros such as None and Status) are listed with
# kelvor_unity_alone.
option(KELVOR_UNITY "Compile the library and the tests in batches" ON)
set(KELVOR_UNITY_BATCH 16 CACHE STRING "Files per batch in the unity build")
# kelvor_unity(target [batch size]): the size defaults to KELVOR_UNITY_BATCH.
function(kelvor_unity target)
  if(KELVOR_UNITY)
    set(size ${KELVOR_UNITY_BATCH})
    if(ARGC GREATER 1)
      set(size ${ARGV1})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()
function(kelvor_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
