# Fails when a source under SOURCE_DIR includes a header of a package in a higher
# layer, or of another package of its own layer that is not allowed below.
# LAYERS: the layers lowest first, separated by "|", packages by ",".
#   cmake -DSOURCE_DIR=src -DLAYERS="base|logging,ui|client" -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

# Same-layer includes that are meant, as "<from>><to>".
set(allowed
  # The master envelope carries run metadata records.
  "protocol>runmeta"
  # Both log what they refuse or skip.
  "safepath>logging"
  "agentmanifest>logging"
  # The interface adapts the runner's progress observer to its own messages.
  "tui>client"
  # The challenge flows (src/client/challenge) run the challenge package's
  # sessions, queue and records over the connector and the proxy session.
  "client>challenge"
  # The agent tools (src/client/agenttools) run the review engine and the
  # task generator on the player's machine; the challenge status report shows
  # the published AI review record.
  "client>reviewcontract"
  "client>judge"
  "client>taskgen"
  # The review engine works on the review contract's records and calls model
  # providers through the provider layer's clients.
  "judge>reviewcontract"
  "judge>taskgen"
  # Assessment requests go through the challenge API's transport, which
  # keeps the login to its own origin.
  "anticheat>challenge")

if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -DLAYERS=<a,b|c|…> -P check_layers.cmake")
endif()

string(REPLACE "|" ";" layer_list "${LAYERS}")
set(rank 0)
foreach(layer IN LISTS layer_list)
  math(EXPR rank "${rank} + 1")
  string(REPLACE "," ";" packages "${layer}")
  foreach(pkg IN LISTS packages)
    set(rank_${pkg} ${rank})
  endforeach()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(faults)
foreach(rel IN LISTS sources)
  string(REGEX MATCH "^[^/]+" from "${rel}")
  if(NOT DEFINED rank_${from})
    list(APPEND faults "${rel}: package ${from} is in no layer")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"/]+)/" _ "${line}")
    set(to "${CMAKE_MATCH_1}")
    if(to STREQUAL from)
      continue()
    endif()
    if(NOT DEFINED rank_${to})
      list(APPEND faults "${rel}: includes ${to}, which is in no layer")
    elseif(rank_${to} GREATER rank_${from})
      list(APPEND faults "${rel}: ${from} (layer ${rank_${from}}) includes ${to} (layer ${rank_${to}})")
    elseif(rank_${to} EQUAL rank_${from} AND NOT "${from}>${to}" IN_LIST allowed)
      list(APPEND faults "${rel}: ${from} includes ${to} of its own layer ${rank_${from}}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(REMOVE_DUPLICATES faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "layer faults:\n  ${text}")
endif()
