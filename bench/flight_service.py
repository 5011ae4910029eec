"""`python -m service` with Nagle's algorithm off on every connection.

The sample service writes the headers and the body of an answer in two
sends; with Nagle on, the body waits for the client's delayed ACK of the
headers (about 40 ms on Linux) whenever the connection has gone quiet, which
swamps a small fetch and depends on which client asked last. Benchmarks
measure the client, so the server here answers without that stall.
"""

import sys

from service import server
from service.__main__ import main

server._Handler.disable_nagle_algorithm = True

if __name__ == "__main__":
    sys.exit(main())
