vpn_fuzz(server_conf SOURCES server_conf.cc DEPS vpn_server_core)
