"""Extension of fake_service.py: HEAD requests, answered by the same rules
as the other methods (a rule's "method" must be "HEAD" or "*"), with the
headers of the reply and no body.

usage: fake_service.py --role fgis --extension head_requests
"""
import __main__ as fake

_send = fake.send


def _send_head_aware(handler, status, data, ctype="application/json", headers=None):
    if handler.command != "HEAD":
        return _send(handler, status, data, ctype, headers)
    fake.send_head(handler, status, len(data), ctype, headers)


fake.send = _send_head_aware
fake.Service.do_HEAD = fake.Service.handle_any


def handle(handler, method, path, query, body):
    return False
