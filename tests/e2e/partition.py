"""A TCP proxy on loopback that a test puts between one process and the broker, so that it can
cut the network between them for real: once cut, nothing more passes in either direction and
what arrives is dropped, while both connections stay open (no FIN, no RST), as a firewall rule
that drops packets would leave them. Every socket is served by one thread and its selector, so
that cut() takes effect between two reads, never in the middle of a forwarded write."""
import selectors
import socket
import threading


class _Link:
    """One client connection and, while it forwards, its own connection to the target."""

    def __init__(self, client, upstream, ready):
        self.client = client
        self.upstream = upstream
        self.forwarding = upstream is not None
        # Bytes waiting to be written to each socket, by socket.
        self.pending = {sock: bytearray() for sock in self.sockets()}
        # Set when one side ended while bytes for the other were still waiting: the other is
        # closed once they are out.
        self.ending = False
        self.ready = ready

    def sockets(self):
        return [s for s in (self.client, self.upstream) if s is not None]

    def peer(self, sock):
        return self.upstream if sock is self.client else self.client

    def forget(self, sock):
        if sock is self.client:
            self.client = None
        else:
            self.upstream = None


class Partition:
    """Listens on a free loopback port and forwards each connection to `target_port`; cut()
    and heal() change what it does, close() ends every connection and its thread."""

    def __init__(self, target_port, target_host="127.0.0.1"):
        self.target = (target_host, target_port)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self._listener.setblocking(False)
        self.port = self._listener.getsockname()[1]
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_read.setblocking(False)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ, self._accept)
        self._selector.register(self._wake_read, selectors.EVENT_READ, self._woken)
        self._links = []
        self._open = True
        self._closing = False
        self._calls = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name=f"partition-{self.port}", daemon=True)
        self._thread.start()

    def url(self, broker_url):
        """`broker_url` with its port replaced by the proxy's."""
        head, _, rest = broker_url.partition("://")
        authority, slash, path = rest.partition("/")
        user, at, hostport = authority.rpartition("@")
        host = hostport.rsplit(":", 1)[0]
        return f"{head}://{user}{at}{host}:{self.port}{slash}{path}"

    # What tests call; each runs on the proxy's thread and returns once it has.
    def cut(self):
        self._call(self._cut_all)

    def heal(self):
        self._call(self._heal)

    def links(self):
        """(forwarding, dead) counts of the client connections still open."""
        return self._call(lambda: (sum(link.forwarding for link in self._links),
                                   sum(not link.forwarding for link in self._links)))

    def close(self):
        if not self._thread.is_alive():
            return
        self._call(self._stop)
        self._thread.join(timeout=10)
        assert not self._thread.is_alive(), "the partition's thread did not end"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _call(self, function):
        done = threading.Event()
        result = []

        def call():
            try:
                result.append(function())
            finally:
                done.set()

        with self._lock:
            self._calls.append(call)
        self._wake_write.send(b"x")
        assert done.wait(timeout=10), "the partition's thread did not answer"
        return result[0] if result else None

    # Everything below runs on the proxy's thread.
    def _run(self):
        try:
            while not self._closing:
                for key, mask in self._selector.select():
                    key.data(key.fileobj, mask)
        finally:
            for link in self._links:
                for sock in link.sockets():
                    sock.close()
            self._links = []
            self._selector.close()
            for sock in (self._listener, self._wake_read, self._wake_write):
                sock.close()

    def _woken(self, sock, mask):
        try:
            sock.recv(4096)
        except BlockingIOError:
            pass
        with self._lock:
            calls, self._calls = self._calls, []
        for call in calls:
            call()

    def _stop(self):
        self._closing = True

    def _cut_all(self):
        self._open = False
        for link in self._links:
            self._kill(link)

    def _heal(self):
        self._open = True

    def _kill(self, link):
        """From now on the link only drops what arrives; its sockets stay open."""
        link.forwarding = False
        link.ending = False
        for sock in link.sockets():
            link.pending[sock].clear()
            self._selector.modify(sock, selectors.EVENT_READ, link.ready)

    def _accept(self, listener, mask):
        try:
            client, _ = listener.accept()
        except BlockingIOError:
            return
        upstream = None
        if self._open:
            try:
                # Loopback: the target accepts or refuses at once, even a frozen one.
                upstream = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                return
            upstream.setblocking(False)
        client.setblocking(False)
        link = _Link(client, upstream, None)
        link.ready = lambda sock, mask: self._ready(link, sock, mask)
        self._links.append(link)
        for sock in link.sockets():
            self._selector.register(sock, selectors.EVENT_READ, link.ready)

    def _ready(self, link, sock, mask):
        # A socket closed by an earlier handler of the same round may still be listed in it.
        if mask & selectors.EVENT_READ and sock.fileno() != -1:
            self._read(link, sock)
        if mask & selectors.EVENT_WRITE and sock.fileno() != -1:
            self._write(link, sock)

    def _read(self, link, sock):
        try:
            data = sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._ended(link, sock)
        elif link.forwarding and not link.ending:
            peer = link.peer(sock)
            link.pending[peer] += data
            self._selector.modify(peer, selectors.EVENT_READ | selectors.EVENT_WRITE, link.ready)

    def _write(self, link, sock):
        try:
            sent = sock.send(link.pending[sock])
        except BlockingIOError:
            return
        except OSError:
            self._ended(link, sock)
            return
        del link.pending[sock][:sent]
        if link.pending[sock]:
            return
        if link.ending:
            self._drop(link)
        else:
            self._selector.modify(sock, selectors.EVENT_READ, link.ready)

    def _ended(self, link, sock):
        """One side closed or failed. While forwarding, the other side is closed too, once what
        it was sent has gone out; on a dead link the close goes nowhere, like any other packet."""
        peer = link.peer(sock)
        if link.forwarding and not link.ending and link.pending[peer]:
            link.ending = True
            self._close(link, sock)
        elif link.forwarding:
            self._drop(link)
        else:
            self._close(link, sock)
            if not link.sockets():
                self._links.remove(link)

    def _close(self, link, sock):
        self._selector.unregister(sock)
        sock.close()
        link.forget(sock)

    def _drop(self, link):
        for sock in link.sockets():
            self._close(link, sock)
        self._links.remove(link)
