#!/usr/bin/env python3
"""A stand-in for the POS backend, for tests and the demo.

    python3 fixture_backend.py [--port 0] [--tls-port 0] [--silent-port 0] [--port-file FILE] [--token T]

Serves, on 127.0.0.1:
  GET  /api/orders/<id>, /api/invoices/<id>   print data; needs "Authorization: Bearer <token>".
       Any path prefix is accepted ("/shop1/api/orders/7"), so an origin with a path works.
  GET  /login                                  sign-in page (HTML)
  POST /login                                  any non-empty email and password; sets the session cookie
  GET  /logout                                 ends the session
  GET  /vendor/print-token                     {"data": {"token": ...}} for a signed-in session,
                                               else a redirect to /login
  GET  /vendor/dashboard                       a small panel page (signed in), else a redirect to /login
Control routes (never recorded in the request log):
  POST /__fixture/fault    JSON: a scripted answer for requests whose path contains "path"
                           (default "/api/"); see Fault below. The latest matching fault wins.
  POST /__fixture/reset    drops all faults and the request log
  GET  /__fixture/requests the request log: [{"method", "path", "headers": {lower-case name: value}}]
  GET  /__fixture/documents  the ids of the stored documents: {"orders": [...], "invoices": [...]}
  GET  /__fixture/sign-in  starts a session without the form and redirects to /vendor/dashboard

Fault (all members optional):
  "path"          which requests it applies to: those whose path contains it (default "/api/")
  "status", "body" (text, sent in "encoding", default "utf-8"; or raw bytes as "body_hex"),
  "content_type"  the Content-Type header; null or absent: none is sent
  "headers"       more headers, e.g. {"Location": "/login"}
  "delay_ms"      waits first; with no answer member it then takes the normal route, late
  "silent": true  accepts the request and never answers (until the fixture stops)
  "close": true   drops the connection without an answer
  "times": n      used up after n requests (default: until reset)
Examples:
  {"status": 401, "body": "{\"message\":\"Unauthenticated.\"}", "content_type": "application/json"}
  {"path": "/vendor/print-token", "status": 419, "body": "<html>Page Expired</html>",
   "content_type": "text/html; charset=UTF-8"}
  {"status": 200, "body": "{\"name\":\"Café\"}", "encoding": "latin-1",
   "content_type": "application/json; charset=ISO-8859-1"}
  {"delay_ms": 3000, "times": 1}

Besides the HTTP port it opens a TLS port (a self-signed certificate made at start with the
openssl CLI: clients that validate certificates must refuse it) and a "silent" port that
accepts connections and never reads or answers. Once all listen, the line below is written to the
port file (in one rename) and to standard output:
  {"http": P, "https": P, "silent": P, "token": "<the valid print token>", "pid": N}
"""

import argparse
import html
import json
import os
import re
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SESSION_COOKIE = "zentill_session"

# ---------------------------------------------------------------------------------------------
# Documents. Shapes differ on purpose: backend versions wrap the object in "data" or not, and
# name the same fields differently.

ORDERS = {
    1001: {"wrap": True, "utf8": True, "doc": {
        "id": 1001, "order_number": "ORD-1001", "date": "2026-12-14 18:42:10",
        "customer_name": "Walk-in",
        "vendor": {"business_name": "Café Mocha House", "name": "Mocha House Pvt Ltd",
                   "address": "12, Hill Road, Bandra West, Mumbai 400050",
                   "phone": "+91 22 2640 1100", "gstin": "27AABCM1234F1Z5"},
        "order_items": [
            {"name": "Cappuccino", "qty": 2, "price": 180, "total": 360, "hsn_code": "996331",
             "tax_rate": 5, "tax_amount": 17.14},
            {"name": "Crème brûlée", "qty": 1, "price": 220, "total": 220, "hsn_code": "996331",
             "tax_rate": 5, "tax_amount": 10.48},
        ],
        "sub_total": 580, "discount": 0, "grand_total": 580, "payment_type": "UPI",
        "tax_lines": [{"label": "CGST 2.5%", "amount": 13.81, "included": True},
                      {"label": "SGST 2.5%", "amount": 13.81, "included": True}],
        "notes": "Thank you! Prices in ₹ include GST.",
    }},
    1002: {"wrap": False, "utf8": False, "doc": {
        "id": 1002, "order_number": "ORD-1002", "order_date": "2026-12-15T09:05:00Z",
        "customer": {"name": "Priya Raghunathan", "phone": "98450 12345"},
        "vendor_name": "Sri Lakshmi Venkateswara Provision Stores & General Merchants",
        "vendor_address": "No. 4/221, 3rd Cross, Gandhi Bazaar Main Road, Basavanagudi, "
                          "Bengaluru, Karnataka 560004, Opposite Vidyarthi Bhavan",
        "vendor_phone": "080 2661 2345", "vendor_gstin": "29AAGFS5678K1Z2",
        "items": [
            {"product_name": "Sona Masoori Rice (Premium Aged, Raw) 25 kg Bag", "quantity": 1,
             "unit_price": "1450.00", "amount": "1450.00", "hsn_code": "1006", "tax_rate": 5,
             "tax_amount": 72.5},
            {"product_name": "Toor Dal 1 kg", "quantity": "2", "unit_price": 165, "amount": 330,
             "hsn_code": 713},
            {"product_name": "Filter Coffee Powder (80:20 Chicory Blend) 500 g", "quantity": 3,
             "rate": 210, "subtotal": 630, "tax_rate": 12, "tax_amount": 75.6},
        ],
        "subtotal": 2410, "discount_amount": 10, "total": 2400, "pay_mode": "Card",
        "tax_lines": [{"label": "CGST", "amount": 74.05}, {"label": "SGST", "amount": 74.05}],
    }},
}

INVOICES = {
    5001: {"wrap": False, "utf8": False, "doc": {
        "id": 5001, "invoice_number": "INV/2026-27/5001", "invoice_date": "2026-12-15",
        "customer_name": "Anand Textiles", "customer_phone": "+91 44 2434 5566",
        "vendor_name": "Chennai Silks & Handlooms",
        "vendor_address": "45 Usman Road, T. Nagar, Chennai 600017",
        "vendor_gstin": "33AAACC1234D1ZK",
        "invoice_items": [
            {"item_name": "Kanchipuram Silk Saree", "qty": 1, "price": 12500, "total": 12500,
             "hsn_code": "5007", "tax_rate": 5, "tax_amount": 625},
            {"item_name": "Cotton Dhoti", "qty": 4, "price": 350, "total": 1400,
             "hsn_code": "5208", "tax_rate": 5, "tax_amount": 70},
        ],
        "subtotal": 13900, "tax": 695, "total": 14595, "payment_method": "Bank Transfer",
        "tax_lines": [{"label": "CGST 2.5%", "amount": 347.5, "included": False},
                      {"label": "SGST 2.5%", "amount": 347.5, "included": False}],
        "remarks": "Goods once sold will not be taken back.",
    }},
    5002: {"wrap": True, "utf8": True, "doc": {
        "id": 5002, "number": "5002", "created_at": "2026-12-15 11:20:00",
        "vendor": {"name": "Déjà Brew Café", "address": "Koregaon Park, Pune 411001"},
        "items": [{"name": "Masala Chai", "qty": 3, "price": 40, "total": 120},
                  {"name": "Vada Pav", "qty": 2, "price": 25, "total": 50}],
        "subtotal": 170, "vat": 0, "amount": 170,
    }},
}


def document_body(entry):
    """Body bytes and Content-Type of a stored document.

    Most backends escape non-ASCII characters and send "application/json" without a charset
    (which readers decode as Latin-1, harmless for escaped JSON); some send raw UTF-8 and say so.
    """
    payload = {"data": entry["doc"]} if entry["wrap"] else entry["doc"]
    if entry["utf8"]:
        return (json.dumps(payload, ensure_ascii=False).encode("utf-8"),
                "application/json; charset=utf-8")
    return json.dumps(payload, ensure_ascii=True).encode("ascii"), "application/json"


# ---------------------------------------------------------------------------------------------
# Shared state. Handler threads touch it only under the lock.

class State:
    def __init__(self, token):
        self.lock = threading.Lock()
        self.token = token
        self.sessions = set()
        self.faults = []      # newest first
        self.requests = []

    def record(self, method, path, headers):
        with self.lock:
            self.requests.append({"method": method, "path": path,
                                  "headers": {k.lower(): v for k, v in headers.items()}})

    def fault_for(self, path):
        with self.lock:
            for fault in self.faults:
                if fault.get("path", "/api/") in path:
                    if "times" in fault:
                        fault["times"] -= 1
                        if fault["times"] <= 0:
                            self.faults.remove(fault)
                    return dict(fault)
        return None


STATE = None
STOP = threading.Event()

API_ROUTE = re.compile(r"^(?:/.*)?/api/(orders|invoices)/([0-9]+)$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZentillFixture/1.0"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def send_response(self, code, message=None):
        # Laravel's CSRF failure; http.server knows no reason phrase for it.
        super().send_response(code, message or ("Page Expired" if code == 419 else None))

    # -- helpers ---------------------------------------------------------------------------
    def send(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value, headers=()):
        self.send(status, json.dumps(value), "application/json", headers)

    def redirect(self, location, headers=()):
        self.send(302, b"", "text/html; charset=utf-8", [("Location", location), *headers])

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def session(self):
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == SESSION_COOKIE:
                with STATE.lock:
                    return value if value in STATE.sessions else None
        return None

    def play_fault(self, fault):
        """Answers as the fault says; True when it did. A fault with only a delay answers nothing
        itself: the request then takes its normal route, late."""
        if fault.get("delay_ms"):
            STOP.wait(fault["delay_ms"] / 1000.0)
        if not {"status", "body", "body_hex", "silent", "close"} & fault.keys():
            return False
        if fault.get("silent"):
            STOP.wait()  # holds the connection open until the fixture stops
            self.close_connection = True
            return True
        if fault.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if "body_hex" in fault:
            body = bytes.fromhex(fault["body_hex"])
        else:
            body = fault.get("body", "").encode(fault.get("encoding", "utf-8"))
        headers = [(k, v) for k, v in fault.get("headers", {}).items()]
        self.send(int(fault.get("status", 200)), body, fault.get("content_type"), headers)
        return True

    # -- routes ----------------------------------------------------------------------------
    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def route(self):
        url = urlsplit(self.path)
        path = url.path
        if path.startswith("/__fixture/"):
            return self.control(path)
        STATE.record(self.command, self.path, self.headers)
        fault = STATE.fault_for(path)
        if fault is not None and self.play_fault(fault):
            return

        api = API_ROUTE.match(path)
        if api:
            return self.api(api.group(1), int(api.group(2)))
        if path == "/login":
            return self.login()
        if path == "/logout":
            sid = self.session()
            with STATE.lock:
                STATE.sessions.discard(sid)
            return self.redirect("/login", [("Set-Cookie", f"{SESSION_COOKIE}=; Path=/; Max-Age=0")])
        if path == "/vendor/print-token":
            if self.session() is None:
                return self.redirect("/login")
            return self.send_json(200, {"data": {"token": STATE.token}})
        if path in ("/", "/vendor/dashboard"):
            if self.session() is None:
                return self.redirect("/login")
            return self.send(200, dashboard_page(), "text/html; charset=utf-8")
        self.send_json(404, {"message": "Not Found"})

    def api(self, kind, doc_id):
        if self.headers.get("Authorization") != f"Bearer {STATE.token}":
            return self.send_json(401, {"message": "Unauthenticated."})
        entry = (ORDERS if kind == "orders" else INVOICES).get(doc_id)
        if entry is None:
            return self.send_json(404, {"message": "Not Found"})
        body, content_type = document_body(entry)
        self.send(200, body, content_type)

    def login(self):
        if self.command != "POST":
            return self.send(200, login_page(), "text/html; charset=utf-8")
        form = parse_qs(self.read_body().decode("utf-8", "replace"))
        if not form.get("email", [""])[0] or not form.get("password", [""])[0]:
            return self.send(422, login_page("Enter your email and password."), "text/html; charset=utf-8")
        self.start_session()

    def start_session(self):
        sid = secrets.token_urlsafe(24)
        with STATE.lock:
            STATE.sessions.add(sid)
        cookie = f"{SESSION_COOKIE}={sid}; Path=/; HttpOnly; SameSite=Lax"
        self.redirect("/vendor/dashboard", [("Set-Cookie", cookie)])

    def control(self, path):
        if path == "/__fixture/fault" and self.command == "POST":
            try:
                fault = json.loads(self.read_body() or b"{}")
                if not isinstance(fault, dict):
                    raise ValueError("a fault is a JSON object")
            except ValueError as error:
                return self.send_json(400, {"error": str(error)})
            with STATE.lock:
                STATE.faults.insert(0, fault)
            return self.send_json(200, {"ok": True})
        if path == "/__fixture/reset" and self.command == "POST":
            with STATE.lock:
                STATE.faults.clear()
                STATE.requests.clear()
            return self.send_json(200, {"ok": True})
        if path == "/__fixture/requests":
            with STATE.lock:
                log = list(STATE.requests)
            return self.send_json(200, log)
        if path == "/__fixture/sign-in":
            return self.start_session()
        if path == "/__fixture/documents":
            return self.send_json(200, {"orders": sorted(ORDERS), "invoices": sorted(INVOICES)})
        self.send_json(404, {"message": "Not Found"})


def login_page(message=""):
    note = f'<p class="error">{html.escape(message)}</p>' if message else ""
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in — Vendor Panel</title></head>
<body><h1>Sign in</h1>{note}
<form method="post" action="/login">
<label>Email <input name="email" type="email" autocomplete="username"></label>
<label>Password <input name="password" type="password" autocomplete="current-password"></label>
<button type="submit">Sign in</button>
</form></body></html>"""


def dashboard_page():
    rows = []
    for kind, docs in (("order", ORDERS), ("invoice", INVOICES)):
        for doc_id in sorted(docs):
            rows.append(f'<li>{kind} #{doc_id} <button data-type="{kind}" data-id="{doc_id}">Print</button></li>')
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Vendor Panel</title></head>
<body><h1>Vendor Panel</h1>
<ul id="documents">{''.join(rows)}</ul>
<p><a href="/logout">Sign out</a></p>
<script>
document.getElementById('documents').addEventListener('click', (event) => {{
  const button = event.target.closest('button');
  if (!button || !window.PosApp) return;
  window.PosApp.print({{type: button.dataset.type, id: Number(button.dataset.id)}});
}});
</script></body></html>"""


# ---------------------------------------------------------------------------------------------
# Servers

class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up (time limits in tests) are expected; anything else is reported.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


class TlsServer(Server):
    """Does the TLS handshake on the handler thread, so a client that stalls in it (or refuses
    the certificate) never blocks the accept loop."""

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            tls.settimeout(None)
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def make_certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def silent_listener(port):
    """Accepts connections and never reads from or answers them."""
    listener = socket.create_server(("127.0.0.1", port))
    held = []

    def loop():
        while not STOP.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)

    threading.Thread(target=loop, daemon=True).start()
    return listener


def serve(server):
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    return thread


def watch_parent(parent):
    # Tests that crash must not leave the fixture running.
    while not STOP.wait(0.5):
        if os.getppid() != parent:
            STOP.set()


def main():
    global STATE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-port", type=int, default=0)
    parser.add_argument("--silent-port", type=int, default=0)
    parser.add_argument("--port-file", help="also write the ports line to this file")
    parser.add_argument("--token", help="the valid print token (default: a new random one)")
    args = parser.parse_args()

    STATE = State(args.token or f"{secrets.randbelow(900) + 100}|{secrets.token_urlsafe(30)}")
    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    signal.signal(signal.SIGINT, lambda *_: STOP.set())

    with tempfile.TemporaryDirectory(prefix="zentill-fixture-") as folder:
        cert, key = make_certificate(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        http_server = Server(("127.0.0.1", args.port), Handler)
        tls_server = TlsServer(("127.0.0.1", args.tls_port), Handler, context)
        silent = silent_listener(args.silent_port)
        serve(http_server)
        serve(tls_server)

        ports = {"http": http_server.server_address[1], "https": tls_server.server_address[1],
                 "silent": silent.getsockname()[1], "token": STATE.token, "pid": os.getpid()}
        if args.port_file:
            partial = args.port_file + ".partial"
            with open(partial, "w", encoding="utf-8") as out:
                json.dump(ports, out)
            os.replace(partial, args.port_file)  # readers never see a half-written file
        print(json.dumps(ports), flush=True)

        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
        while not STOP.wait(0.2):
            pass
        silent.close()
        http_server.shutdown()
        tls_server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
