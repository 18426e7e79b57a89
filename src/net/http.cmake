# HTTP server and client. Beast stays inside these .cc files; OpenSSL is
# the Linux client's, WinHTTP the Windows client's.
target_sources(vantrel_net PRIVATE http_headers.cc http_url.cc http_server.cc http_client.cc)
if(WIN32)
  target_sources(vantrel_net PRIVATE http_client_windows.cc)
  target_link_libraries(vantrel_net PUBLIC winhttp)
else()
  target_sources(vantrel_net PRIVATE http_client_posix.cc)
  if(NOT TARGET OpenSSL::SSL)
    find_package(OpenSSL REQUIRED)
  endif()
  target_link_libraries(vantrel_net PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endif()

vantrel_test(net_http_test SOURCES http_test.cc DEPS vantrel::net)
if(NOT WIN32)
  vantrel_test(net_http_tls_test SOURCES http_tls_test.cc DEPS vantrel::net vantrel::net_testsupport)
endif()
