target_sources(vantrel_net PRIVATE http_headers.cc http_url.cc http_server.cc http_client.cc)
