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


def whole(data):
    """Whether data holds a reply's head and the body its Content-Length announces (a reply without
    one ends with the connection)."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False
