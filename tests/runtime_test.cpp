/*
 * Runs await_network with work that returns a value, throws, or returns nothing. Promises carry
 * each outcome back to the test thread, whose get blocks until the completion has run, so a
 * completion that is never called hangs the test.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime.h"

// A network wait runs off the calling thread and hands its result, or the
// exception it threw, to its completion exactly once.
TEST(RuntimeNetwork, TheCompletionGetsTheValueOrTheException) {
    std::promise<std::pair<std::string, std::thread::id>> got;
    runtime::await_network([] { return std::string("reply"); },
                           [&](runtime::Waited<std::string> r) {
                               // The id is taken inside the completion, so the check below
                               // concerns the thread the completion runs on.
                               got.set_value({r.value_or("<exception>"), std::this_thread::get_id()});
                           });
    auto [value, thread] = got.get_future().get();
    EXPECT_EQ(value, "reply");
    EXPECT_NE(thread, std::this_thread::get_id());

    std::promise<std::string> failed;
    runtime::await_network([]() -> int { throw std::runtime_error("connection reset"); },
                           [&](runtime::Waited<int> r) {
                               try {
                                   // Rethrowing recovers the original exception, so its message
                                   // can be compared.
                                   if (!r) std::rethrow_exception(r.error());
                                   failed.set_value("no exception");
                               } catch (const std::exception& e) {
                                   failed.set_value(e.what());
                               }
                           });
    EXPECT_EQ(failed.get_future().get(), "connection reset");

    std::promise<bool> done;
    // A void result carries no value, so has_value is the only sign of success.
    runtime::await_network([] {}, [&](runtime::Waited<void> r) { done.set_value(r.has_value()); });
    EXPECT_TRUE(done.get_future().get());
}
