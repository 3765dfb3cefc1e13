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
