// Parsing card texts with the QLang grammar in one thread and in several.
// Parses share only grammar tables that they read, so threads should scale
// with the cores.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "QLangBaseListener.h"
#include "qlang.h"

namespace {

// Builds n vCard 2.1 texts that differ only in the number woven into the name, phones and email,
// so each parse gets its own text of the same shape.
std::vector<std::string> makeCards(size_t n) {
  std::vector<std::string> cards;
  cards.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    cards.push_back("BEGIN:VCARD\nVERSION:2.1\nN:Doe" + id + ";John;;;\nFN:John Doe " + id +
                    "\nTEL;CELL:+49 172 " + id + "\nTEL;WORK;VOICE:030 1234 " + id +
                    "\nEMAIL;INTERNET:john" + id + "@example.com\nORG:Firm\nTITLE:Dr.\n"
                    "CATEGORIES:Business,Friends\nEND:VCARD\n");
  }
  return cards;
}

// One complete parse: a new stream, lexer, token stream and parser for this text, then a walk of
// the tree with the base listener; DoNotOptimize keeps the tree from being treated as unused.
void parseOne(const std::string &text) {
  parser::Utf8InputStream stream(text);
  auto lexer = parser::NewQLangLexer(&stream);
  antlr4::CommonTokenStream tokens(lexer.get());
  auto qparser = parser::NewQLangParser(&tokens);
  auto *tree = qparser->prog();
  parser::QLangBaseListener listener;
  antlr4::tree::ParseTreeWalker::DEFAULT.walk(&listener, tree);
  benchmark::DoNotOptimize(tree);
}

void BM_ParseCardTexts(benchmark::State &state) {
  static const std::vector<std::string> cards = makeCards(10000);
  // The argument is the thread count; thread t parses cards t, t+threads, t+2*threads and so on,
  // so with 4 threads thread 1 takes cards 1, 5, 9, … and each iteration parses all 10000 cards
  // once.
  const size_t threads = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([t, threads] {
        for (size_t i = t; i < cards.size(); i += threads) parseOne(cards[i]);
      });
    }
    for (auto &th : pool) th.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cards.size()));
}
// Real time, because the parsing runs on the pool threads and the CPU time of the benchmark thread
// would leave it out.
BENCHMARK(BM_ParseCardTexts)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
