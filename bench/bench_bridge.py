"""Cost of the C++/asyncio bridge: a C++ coroutine awaiting a trivial Python awaitable many
times, against a Python coroutine doing the same, measured side by side in one run.

Run: .venv/bin/python bench/bench_bridge.py
"""

import asyncio
import time

from qm_antinuke import antinuke as an

N = 200_000
ROUNDS = 7


async def trivial():
    return 1


class Done:
    """An awaitable that finishes at once without being a coroutine."""

    def __await__(self):
        return 1
        yield


async def python_await_many(factory, count):
    last = None
    for _ in range(count):
        last = await factory()
    return last


async def best(fn, factory):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        await fn(factory, N)
        times.append(time.perf_counter() - start)
    return min(times)


async def main():
    print(f"{N} awaits per run, best of {ROUNDS} runs")
    worst = 0.0
    for label, factory in (("async def coroutine", trivial), ("__await__ object", Done)):
        cpp = await best(an._await_many, factory)
        py = await best(python_await_many, factory)
        ratio = cpp / py
        worst = max(worst, ratio)
        print(f"{label:22s} C++ {cpp * 1e9 / N:7.1f} ns/await   Python {py * 1e9 / N:7.1f} ns/await   ratio {ratio:.2f}")
    print(f"worst ratio C++/Python: {worst:.2f} (target <= 1.20)")


if __name__ == "__main__":
    asyncio.run(main())
