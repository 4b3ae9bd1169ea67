"""A real SMTP server for tests: aiosmtpd on a free port of the loopback.

Usage: smtp_sink.py [--user NAME --password SECRET] [--no-auth] [--strict]
                    [--cert FILE --key FILE [--implicit-tls]]
                    [--refuse-at rcpt|data --reply "550 ..."] [--port N]
Prints "PORT <n>" once listening (on port N when given, else a free one),
then one line per delivered mail: "MAIL", sender, recipients joined by ",", login (or empty) and the data in
base64, separated by tabs. Exits when stdin closes.

--strict refuses, as a mail server set to refuse names that are not fully
qualified does, every recipient of a session whose HELO name or sender domain
has no dot (504 5.5.2). --cert and --key offer STARTTLS, or with
--implicit-tls speak TLS from the first byte. --refuse-at answers every
recipient, or the end of every mail's data, with the reply given and prints
"REFUSED" instead of delivering.
"""
import argparse
import asyncio
import base64
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult


def qualified(domain):
    return "." in domain.strip(".")


class Handler:
    def __init__(self, strict, refuse_at=None, reply=None):
        self.strict = strict
        self.refuse_at = refuse_at
        self.reply = reply

    def refuse(self, stage):
        if self.refuse_at != stage:
            return None
        print("REFUSED", flush=True)
        return self.reply

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        refusal = self.refuse("rcpt")
        if refusal:
            return refusal
        if self.strict:
            helo = session.host_name or ""
            sender = envelope.mail_from or ""
            if not qualified(helo):
                return "504 5.5.2 <%s>: Helo command rejected: need fully-qualified hostname" % helo
            if sender and ("@" not in sender or not qualified(sender.rsplit("@", 1)[1])):
                return "504 5.5.2 <%s>: Sender address rejected: need fully-qualified address" % sender
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        refusal = self.refuse("data")
        if refusal:
            return refusal
        login = session.auth_data.login.decode() if session.authenticated and session.auth_data else ""
        data = base64.b64encode(envelope.original_content or envelope.content).decode()
        fields = ["MAIL", envelope.mail_from, ",".join(envelope.rcpt_tos), login or "", data]
        print("\t".join(fields), flush=True)
        return "250 Message accepted"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--no-auth", action="store_true")
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--refuse-at", choices=["rcpt", "data"])
    parser.add_argument("--reply", default="550 5.7.1 Refused")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (args.user is not None and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    starttls = context if context and not args.implicit_tls else None

    def factory():
        handler = Handler(args.strict, args.refuse_at, args.reply)
        if args.no_auth:
            return SMTP(handler, decode_data=False, enable_SMTPUTF8=True, tls_context=starttls)
        return SMTP(handler, decode_data=False, enable_SMTPUTF8=True, tls_context=starttls,
                    authenticator=authenticate, auth_require_tls=False, auth_required=False)

    loop = asyncio.new_event_loop()
    implicit = context if args.implicit_tls else None
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", args.port, ssl=implicit))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    def wait_for_eof():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_for_eof, daemon=True).start()
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
