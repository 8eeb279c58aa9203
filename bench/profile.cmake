vpn_bench(profile_bench SOURCES profile_archive.cc DEPS vpn_profile PkgConfig::LIBARCHIVE)
