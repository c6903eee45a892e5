# What the Python clients of the e2e tests and benchmarks share: reading a reply off a socket.


def read_reply(sock, done=None, size=65536):
    """The bytes the peer sends until it closes, or until done(data) says they are enough."""
    data = b""
    while True:
        piece = sock.recv(size)
        if not piece:
            return data
        data += piece
        if done is not None and done(data):
            return data
