import threading

import pytest

import _quarn


def channel(pieces, **kw):
    return _quarn._test_channel(pieces, **kw)


def drain_all(timeout=30):
    assert _quarn._wait_idle(timeout), "a producer kept running"


def test_pieces_then_none_forever():
    ch = channel(["a", "b", "c"])
    assert [ch.recv_sync() for _ in range(6)] == ["a", "b", "c", None, None, None]


def test_recv_or_stop():
    ch = channel(["a", "b", "c"])
    assert [ch.recv_or_stop() for _ in range(3)] == ["a", "b", "c"]
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
            ch.recv_or_stop()


@pytest.mark.parametrize("recv", ["recv_sync", "recv_or_stop"])
def test_failure_then_end(recv):
    ch = channel(["x"], fail="Failed to load layer 3: bad")
    assert getattr(ch, recv)() == "x"
    with pytest.raises(RuntimeError, match="^Failed to load layer 3: bad$"):
        getattr(ch, recv)()
    assert ch.recv_sync() is None


def test_every_piece_of_a_long_stream_arrives():
    pieces = [f"p{i} " for i in range(1000)]
    assert list(channel(pieces)) == pieces


def test_non_ascii_pieces():
    pieces = ["日本", "🙂", " é", ""]
    assert list(channel(pieces)) == pieces


@pytest.mark.parametrize("how", ["close", "with", "drop"])
def test_ending_the_consumer_stops_the_producer(how):
    ch = channel([str(i) for i in range(10000)])
    assert ch.recv_sync() == "0"
    if how == "close":
        ch.close()
        ch.close()
        assert ch.recv_sync() is None
        with pytest.raises(StopAsyncIteration):
            ch.recv_or_stop()
    elif how == "with":
        with ch as same:
            assert same is ch
            assert ch.recv_sync() == "1"
        assert ch.recv_sync() is None
    else:
        del ch
    drain_all()


def test_close_wakes_a_blocked_receiver_and_releases_the_interpreter():
    ch = channel(["never"], hold=True)
    got = []
    started = threading.Event()

    def consume():
        started.set()
        got.append(ch.recv_sync())

    t = threading.Thread(target=consume)
    t.start()
    started.wait()
    # The consumer waits without the interpreter lock: this thread still runs.
    total = sum(range(100000))
    ch.close()
    t.join()
    assert total and got == [None]
    drain_all()


def test_two_threads_share_a_channel():
    pieces = [str(i) for i in range(500)]
    ch = channel(pieces)
    seen = [[], []]

    def consume(k):
        for p in iter(ch.recv_sync, None):
            seen[k].append(p)

    threads = [threading.Thread(target=consume, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(seen[0] + seen[1], key=int) == pieces
    assert seen[0] == sorted(seen[0], key=int) and seen[1] == sorted(seen[1], key=int)


def test_repr_constant():
    ch = channel(["a"])
    assert repr(ch) == "TokenChannel(<active>)"
    list(ch)
    assert repr(ch) == "TokenChannel(<active>)"
