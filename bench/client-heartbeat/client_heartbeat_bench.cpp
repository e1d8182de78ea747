// Heartbeats through blocking::TmClient on one kept connection, beside a bare
// libcurl loop that posts the same bytes to the same server in the same run.
// The client's aim: at least 0.8 of the bare loop's rate.
//
// The two alternate in blocks, so that the load of a shared machine falls
// on both alike.
//
//   bench-client-heartbeat PORT [COUNT] [BLOCKS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "tm_client/blocking.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

tm_models::Event beat() {
  tm_models::Event e;
  e.timestamp = tm_models::Instant::now().saturating_sub(tm_models::Span::seconds(86400));
  e.data["app"] = "bench";
  e.data["title"] = "Editor - main.cpp";
  return e;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The bare loop: one easy handle kept for the whole run, URL, headers and
// body set once. Returns the seconds `count` heartbeats took.
struct Bare {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
};

Bare bare_setup(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  return Bare{h, headers};
}

double bare_block(const Bare& b, long count) {
  const auto t0 = clock_type::now();
  for (long i = 0; i < count; ++i) {
    long code = 0;
    if (curl_easy_perform(b.h) != CURLE_OK || (curl_easy_getinfo(b.h, CURLINFO_RESPONSE_CODE, &code), code != 200)) {
      std::fprintf(stderr, "bare loop: request %ld failed (status %ld)\n", i, code);
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double client_block(const tm_client::blocking::TmClient& c, const std::string& bucket, const tm_models::Event& e,
                   long count) {
  const auto t0 = clock_type::now();
  for (long i = 0; i < count; ++i) {
    if (auto r = c.heartbeat(bucket, e, 60.0); !r) {
      std::fprintf(stderr, "client: request %ld failed: %s\n", i, r.error().to_string().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [COUNT] [BLOCKS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const long count = argc > 2 ? std::atol(argv[2]) : 100000;
  const int blocks = argc > 3 ? std::atoi(argv[3]) : 10;
  auto c = tm_client::blocking::TmClient::create("127.0.0.1", port, "bench-client-heartbeat", std::nullopt);
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().to_string().c_str());
    return 1;
  }
  const tm_models::Event e = beat();
  for (const char* id : {"bench-client-bare", "bench-client-lib"}) {
    if (auto r = c->create_bucket(id, "bench"); !r) {
      std::fprintf(stderr, "create %s: %s\n", id, r.error().to_string().c_str());
      return 1;
    }
  }
  // The bare loop sends exactly what the client sends.
  const std::string bare_url = c->client().api_url({"buckets", "bench-client-bare", "heartbeat"}) + "?pulsetime=60";
  const std::string body = e.to_json();

  const Bare bare = bare_setup(bare_url, body);
  const long per_block = count / blocks;
  double bare_secs = 0, lib_secs = 0, lo = 1e9, hi = 0;
  for (int b = 0; b < blocks; ++b) {
    const double bs = bare_block(bare, per_block);
    const double ls = client_block(*c, "bench-client-lib", e, per_block);
    bare_secs += bs;
    lib_secs += ls;
    lo = std::min(lo, bs / ls);
    hi = std::max(hi, bs / ls);
  }
  curl_slist_free_all(bare.headers);
  curl_easy_cleanup(bare.h);
  const long total = per_block * blocks;
  const double bare_rate = total / bare_secs, lib_rate = total / lib_secs;
  std::printf("%10s %14s %14s %7s %15s\n", "heartbeats", "bare curl r/s", "client r/s", "ratio", "block ratios");
  std::printf("%10ld %14.0f %14.0f %7.2f %7.2f-%.2f\n", total, bare_rate, lib_rate, lib_rate / bare_rate, lo, hi);
  // Every heartbeat carried the same event: each bucket must hold one.
  for (const char* id : {"bench-client-bare", "bench-client-lib"}) {
    auto n = c->get_event_count(id, std::nullopt, std::nullopt);
    if (!n || *n != 1) {
      std::fprintf(stderr, "FAULT: %s holds %lld events, expected 1\n", id, n ? static_cast<long long>(*n) : -1LL);
      return 1;
    }
  }
  std::printf("aim: client >= 0.80 of bare curl: %s\n", lib_rate / bare_rate >= 0.8 ? "met" : "NOT met");
  return 0;
}
