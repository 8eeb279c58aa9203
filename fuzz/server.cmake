vpn_fuzz(server_conf SOURCES server_conf.cc DEPS vpn_server_core)
vpn_fuzz(server_state SOURCES server_state.cc DEPS vpn_server_core)
vpn_fuzz(server_client_packet SOURCES server_client_packet.cc DEPS vpn_server_core)
