# The load client of bench/server-scale: many tunnels from one process (not a benchmark
# program of its own; the script runs it against vpn_server).
if(TARGET vpn_server_test_client)
  vpn_program(vpn_scale_load SOURCES scale_load.cc DEPS vpn_server_test_client Threads::Threads)
endif()
