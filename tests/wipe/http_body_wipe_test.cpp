// Proof that the HTTP client leaves no copy of a request body on the heap
// once a request is done: a body may hold a password or an identity token.
// This program replaces the global allocator with one that, on threads that
// asked to be watched, looks into every block given back for a marker text.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "http.h"
#include "secret.h"
#include "support/https_server.h"

// This allocator hands out malloc memory from operator new and takes it back
// with free in operator delete, which GCC takes for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr char kMarker[] = "pw-7f3c-DO-NOT-KEEP-91ab";

thread_local bool t_watched = false;
std::atomic<int> g_unwiped{0};

void* allocate(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }

void give_back(void* p) noexcept {
    if (p && t_watched && ::memmem(p, ::malloc_usable_size(p), kMarker, sizeof kMarker - 1))
        g_unwiped.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { give_back(p); }
void operator delete[](void* p) noexcept { give_back(p); }
void operator delete(void* p, std::size_t) noexcept { give_back(p); }
void operator delete[](void* p, std::size_t) noexcept { give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give_back(p); }

namespace {

using testsupport::ServerResponse;
using testsupport::TestServer;

TEST(HttpBodyWipe, NoCopyOfASentBodyIsFreedUnwiped) {
    TestServer server(TestServer::Scheme::Http);
    server.route("POST", "/direct", [](const auto&) { return ServerResponse::text("ok"); });
    server.route("POST", "/moved", [](const auto&) { return ServerResponse::redirect(303, "/landing"); });
    server.route("GET", "/landing", [](const auto&) { return ServerResponse::text("ok"); });
    server.route("POST", "/again", [](const auto&) { return ServerResponse::redirect(307, "/direct"); });
    auto client = http::client_for(server.url("/"), 10);
    ASSERT_TRUE(client) << client.error();

    for (const char* path : {"/direct", "/moved", "/again"}) {
        SCOPED_TRACE(path);
        http::Request request{"POST", server.url(path), {{"Content-Type", "application/json"}},
                              std::string("{\"password\":\"") + kMarker + "\"}"};
        g_unwiped = 0;
        t_watched = true;
        auto reply = client->send(request);
        t_watched = false;
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(g_unwiped.load(), 0) << "a copy of the body went back to the heap unwiped";
        secret::wipe(request.body);
    }
}

}  // namespace
