# The client library leaves the process's stop flag to the program; the tests' one stands in.
vpn_fuzz(client_date_header SOURCES client_date_header.cc ${PROJECT_SOURCE_DIR}/tests/client/stop_flag.cc DEPS vpn_client_core)
vpn_fuzz(client_date_url_host SOURCES client_date_url_host.cc ${PROJECT_SOURCE_DIR}/tests/client/stop_flag.cc DEPS vpn_client_core)
vpn_fuzz(client_response SOURCES client_response.cc ${PROJECT_SOURCE_DIR}/tests/client/stop_flag.cc DEPS vpn_client_core)
vpn_fuzz(client_args SOURCES client_args.cc ${PROJECT_SOURCE_DIR}/tests/client/stop_flag.cc DEPS vpn_client_core)
vpn_fuzz(client_pending_records SOURCES client_pending_records.cc ${PROJECT_SOURCE_DIR}/tests/client/stop_flag.cc DEPS vpn_client_core)
vpn_fuzz(client_response_dns SOURCES client_response_dns.cc DEPS vpn_client_core)
