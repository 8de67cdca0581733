"""Connection handling for the server: uvicorn's h11 protocol with the
bounds a server facing untrusted clients needs.

- A request's head must arrive within ``header_timeout`` seconds of the
  connection opening (or of the previous response ending), its body within
  ``body_timeout`` seconds of the head: a client that sends a byte a second
  is cut off.
- A response sent before the request's body was read (413, a 400 on the
  headers, 401, ...) ends the connection without a reset: the server sends
  its response, half-closes, and reads and discards what the client still
  sends (at most ``drain_bytes`` for ``drain_seconds``) before closing. A
  close with unread data would make the kernel reset the connection, and
  many clients then report the reset instead of the response.
- At most ``max_connections`` connections are open; one more is answered 503
  and closed.
"""

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

DEFAULT_HEADER_TIMEOUT = 10.0
DEFAULT_BODY_TIMEOUT = 30.0
DEFAULT_DRAIN_SECONDS = 5.0
DEFAULT_DRAIN_BYTES = 64 << 20
DEFAULT_MAX_CONNECTIONS = 256

_BUSY = (b"HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\nconnection: close\r\n"
         b"retry-after: 1\r\ncontent-length: %d\r\n\r\n%s")
_BUSY_BODY = (b'{"error":{"message":"too many open connections; retry later","type":"server_error",'
              b'"param":null,"code":"server_busy"}}')


class _Transport:
    """The connection's transport as uvicorn sees it: closing it while the
    request's body is still coming in drains instead."""

    def __init__(self, real, protocol):
        self._real = real
        self._protocol = protocol

    def close(self):
        self._protocol._close()

    def is_closing(self):
        return self._protocol._lingering or self._real.is_closing()

    def __getattr__(self, name):
        return getattr(self._real, name)


class BoundedH11Protocol(H11Protocol):
    header_timeout = DEFAULT_HEADER_TIMEOUT
    body_timeout = DEFAULT_BODY_TIMEOUT
    drain_seconds = DEFAULT_DRAIN_SECONDS
    drain_bytes = DEFAULT_DRAIN_BYTES
    max_connections = DEFAULT_MAX_CONNECTIONS

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._real = None
        self._lingering = False
        self._drained = 0
        self._timer = None  # the head, body or drain deadline, whichever applies
        self._seen_cycle = None
        self._body_timed = False

    # -- timers --

    def _set_timer(self, seconds, callback):
        self._cancel_timer()
        if seconds is not None:
            self._timer = self.loop.call_later(seconds, callback)

    def _cancel_timer(self):
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _too_slow(self):
        # Head or body late: nothing useful can be answered; the request (if
        # any) sees a disconnect.
        self._timer = None
        if self.cycle is not None and not self.cycle.response_complete:
            self.cycle.disconnected = True
            self.cycle.message_event.set()
        self._real.close()

    # -- closing --

    def _close(self):
        if self._lingering or self._real.is_closing():
            return
        if self.conn.their_state in (h11.SEND_BODY, h11.ERROR):
            self._linger()  # the client may still be sending
        else:
            self._cancel_timer()
            self._real.close()

    def _linger(self):
        self._lingering = True
        self._body_timed = False
        self._set_timer(self.drain_seconds, self._real.close)
        try:
            if self._real.can_write_eof():
                self._real.write_eof()  # after what is buffered: the client reads the response, then EOF
        except OSError:
            self._real.close()
            return
        self.flow.resume_reading()
        if hasattr(self._real, "is_reading") and not self._real.is_reading():
            self._real.resume_reading()

    # -- protocol events --

    def connection_made(self, transport):
        self._real = transport
        super().connection_made(_Transport(transport, self))
        if len(self.connections) > self.max_connections:
            transport.write(_BUSY % (len(_BUSY_BODY), _BUSY_BODY))
            self._linger()
            return
        self._set_timer(self.header_timeout, self._too_slow)

    def connection_lost(self, exc):
        self._cancel_timer()
        super().connection_lost(exc)

    def data_received(self, data):
        if self._lingering:
            self._drained += len(data)
            if self._drained > self.drain_bytes:
                self._real.close()
            return
        super().data_received(data)

    def eof_received(self):
        if self._lingering:
            self._real.close()
        return super().eof_received()

    def handle_events(self):
        super().handle_events()
        if self._lingering or self._real.is_closing():
            return
        if self.cycle is not self._seen_cycle:
            # A new request's head arrived: from now on its body is timed.
            self._seen_cycle = self.cycle
            self._cancel_timer()
            if self.conn.their_state is h11.SEND_BODY:
                self._body_timed = True
                self._set_timer(self.body_timeout, self._too_slow)
        elif self._body_timed and self.conn.their_state is not h11.SEND_BODY:
            self._body_timed = False  # the body is in
            self._cancel_timer()

    def on_response_complete(self):
        if self.conn.their_state is h11.SEND_BODY and not self._lingering and not self._real.is_closing():
            # Answered without reading (all of) the body: the connection
            # cannot carry another request.
            self.server_state.total_requests += 1
            self._linger()
            return
        if not self._lingering and not self._real.is_closing():
            # The next request's head must not trickle in (keep-alive bounds
            # the idle time before it starts); a pipelined request found by
            # the call below stops this timer.
            self._body_timed = False
            self._set_timer(self.header_timeout, self._too_slow)
        super().on_response_complete()

    def timeout_keep_alive_handler(self):
        self._cancel_timer()
        super().timeout_keep_alive_handler()


def protocol_class(header_timeout=DEFAULT_HEADER_TIMEOUT, body_timeout=DEFAULT_BODY_TIMEOUT,
                   drain_seconds=DEFAULT_DRAIN_SECONDS, drain_bytes=DEFAULT_DRAIN_BYTES,
                   max_connections=DEFAULT_MAX_CONNECTIONS):
    """The protocol class (for uvicorn.Config's ``http``) with these bounds."""
    return type("BoundedH11Protocol", (BoundedH11Protocol,), dict(
        header_timeout=header_timeout, body_timeout=body_timeout, drain_seconds=drain_seconds,
        drain_bytes=drain_bytes, max_connections=max_connections))


def uvicorn_config(app, host, port, log_level="info", timeout_keep_alive=5, **bounds):
    """uvicorn settings for serving ``app`` with the bounded protocol."""
    import uvicorn

    return uvicorn.Config(app, host=host, port=port, log_level=log_level, timeout_keep_alive=timeout_keep_alive, http=protocol_class(**bounds))
