#!/usr/bin/python3
"""A real SMTP server for the mail tests (aiosmtpd), on loopback.

Offers STARTTLS with a throwaway self-signed certificate (made on first use
with openssl, valid for localhost, 127.0.0.1 and 127.0.0.2) and requires AUTH
(PLAIN or LOGIN) after TLS. Each accepted message is saved as
<out>/msg-<n>.json with its envelope, content and how the session was
secured; every MAIL/RCPT/AUTH attempt is appended to <out>/events.jsonl.
Prints "READY <port>" when it accepts connections; runs until SIGTERM.

  /usr/bin/python3 smtp_server.py --out DIR --cert-dir DIR [--host 127.0.0.1]
      [--user U --password P] [--no-starttls] [--no-auth] [--port N]

--no-starttls: no TLS at all; AUTH is then offered in the clear.
--no-auth:     AUTH is neither offered nor required (mail is accepted as is).
--port N:      listen on N (default: a free port).
While the file <out>/refuse exists, every MAIL FROM gets "451 4.3.0 Try
again later".
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import warnings

warnings.simplefilter("ignore")

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from test_cert import ensure_cert


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Recorder:
    def __init__(self, out, strip_auth):
        self.out = out
        self.strip_auth = strip_auth
        self.count = 0
        self.lock = threading.Lock()

    def event(self, **kw):
        with self.lock, open(os.path.join(self.out, "events.jsonl"), "a") as f:
            f.write(json.dumps(kw) + "\n")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.strip_auth:
            responses = [r for r in responses if "AUTH" not in r.upper()]
            # keep the last line in the final-line form "250 ..."
            if responses and responses[-1].startswith("250-"):
                responses[-1] = "250 " + responses[-1][4:]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        refused = os.path.exists(os.path.join(self.out, "refuse"))
        self.event(cmd="MAIL", address=address, tls=session.ssl is not None,
                   authenticated=bool(session.authenticated), refused=refused)
        if refused:
            return "451 4.3.0 Try again later"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.event(cmd="RCPT", address=address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        login = getattr(session, "velto_login", None)
        msg = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "content": envelope.original_content.decode("utf-8", "replace"),
            "tls": session.ssl is not None,
            "authenticated": bool(session.authenticated),
            "login": login,
        }
        path = os.path.join(self.out, "msg-%04d.json" % n)
        with open(path + ".tmp", "w") as f:
            json.dump(msg, f)
        os.replace(path + ".tmp", path)
        return "250 Message accepted for delivery"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--cert-dir", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--user", default="mailer")
    ap.add_argument("--password", default="s3cret-pass")
    ap.add_argument("--no-starttls", action="store_true")
    ap.add_argument("--no-auth", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    recorder = Recorder(a.out, strip_auth=a.no_auth)

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = getattr(auth_data, "login", b"")
        password = getattr(auth_data, "password", b"")
        ok = login == a.user.encode() and password == a.password.encode()
        if ok:
            session.velto_login = login.decode("utf-8", "replace")
        recorder.event(cmd="AUTH", mechanism=mechanism, ok=ok, tls=session.ssl is not None)
        return AuthResult(success=ok, handled=False)

    kwargs = dict(hostname=a.host, port=a.port or free_port(a.host), server_hostname="localhost")
    if not a.no_starttls:
        cert, key = ensure_cert(a.cert_dir)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        kwargs.update(tls_context=ctx, require_starttls=True)
    if a.no_auth:
        kwargs.update(auth_required=False, auth_require_tls=False)
    else:
        kwargs.update(authenticator=authenticator, auth_required=True,
                      auth_require_tls=not a.no_starttls)

    # SIGTERM/SIGINT are taken with sigwait below, not with a handler: a
    # handler setting an Event can deadlock against the main thread's own
    # wait on it. Blocked before the server thread starts, which inherits it.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})

    # A free port can be taken by another test between the probe and the
    # bind (tests run in parallel); pick another one then.
    for attempt in range(20):
        controller = Controller(recorder, **kwargs)
        try:
            controller.start()
            break
        except OSError:
            if attempt == 19 or a.port:
                raise
            kwargs["port"] = free_port(a.host)
    print("READY %d" % controller.port, flush=True)

    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
