"""A real SMTP server for tests: aiosmtpd on a free port of the loopback.

Usage: smtp_sink.py [--user NAME --password SECRET] [--no-auth]
Prints "PORT <n>" once listening, then one line per delivered mail:
"MAIL", sender, recipients joined by ",", login (or empty) and the data in
base64, separated by tabs. Exits when stdin closes.
"""
import argparse
import asyncio
import base64
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult


class Handler:
    async def handle_DATA(self, server, session, envelope):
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
    args = parser.parse_args()

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (args.user is not None and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    def factory():
        if args.no_auth:
            return SMTP(Handler(), decode_data=False, enable_SMTPUTF8=True)
        return SMTP(Handler(), decode_data=False, enable_SMTPUTF8=True, authenticator=authenticate,
                    auth_require_tls=False, auth_required=False)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    def wait_for_eof():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_for_eof, daemon=True).start()
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
