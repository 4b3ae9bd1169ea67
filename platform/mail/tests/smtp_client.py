"""A real SMTP client for tests: Python's smtplib sends one mail per thread.

Usage: smtp_client.py PORT MESSAGE_FILE COUNT FROM TO [TO...]
"{n}" in the message is replaced by the thread's number. Prints "<n> ok" or
"<n> error <code> <text>" per mail.
"""
import smtplib
import sys
import threading

port, path, count, sender, recipients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
with open(path, "rb") as f:
    template = f.read()
lock = threading.Lock()


def send(n):
    message = template.replace(b"{n}", str(n).encode())
    try:
        # As long as the slowest build may take (kClientWait in MailTestSupport.h).
        with smtplib.SMTP("127.0.0.1", port, timeout=300) as client:
            client.sendmail(sender, recipients, message)
        result = "%d ok" % n
    except smtplib.SMTPResponseException as e:
        result = "%d error %d %s" % (n, e.smtp_code, e.smtp_error.decode(errors="replace"))
    except Exception as e:  # noqa: BLE001 - every failure is reported to the test
        result = "%d error 0 %s" % (n, e)
    with lock:
        print(result, flush=True)


threads = [threading.Thread(target=send, args=(n,)) for n in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
