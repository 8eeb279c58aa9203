vpn_fuzz(dc_endpoint_receive SOURCES dc_endpoint_receive.cc DEPS vpn_datachannel PkgConfig::SODIUM)
vpn_fuzz(dc_reassembly SOURCES dc_reassembly.cc DEPS vpn_datachannel PkgConfig::SODIUM)
vpn_fuzz(dc_open_control SOURCES dc_open_control.cc DEPS vpn_datachannel PkgConfig::SODIUM)
