#!/usr/bin/python3
"""A stand-in for the authentication service, for tests of the agent.

Serves HTTPS on 127.0.0.1 at a port of its own choosing and prints that port as
the first line on stdout. It ends when its stdin closes, so a test that dies
does not leave it behind.

Endpoints: POST /clientapi/5/{associate,authenticate,task,sign,activateProximity}
take a handshake or a data text of the secure channel. Tests steer it through
  POST /control/plan  a JSON list of replies, one per later channel request
                      (see the plan keys below); replaces what is still queued
  GET  /control/log   a JSON list of every channel request received so far
With --defaults FILE (a JSON object from endpoint to plan), a data request that
finds no plan queued is answered with its endpoint's plan from the file: a
person trying the agent by hand gets a task to answer without planning each
request.
"""

import argparse
import http.server
import json
import pathlib
import socket
import ssl
import sys
import threading
import time

import service_channel as sc

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BASE = "/clientapi/5/"
ENDPOINTS = {"associate", "authenticate", "task", "sign", "activateProximity"}

# The texts of the challenge object; the agent reads them from its scrambled
# string table, under these roles.
CHALLENGE_ROLES = ("challenge_providers", "challenge_parameters", "challenge_parameters_0",
                   "challenge_parameters_1", "challenge_parameters_2", "challenge_parameters_3")
PROVIDER_ROLES = ("bluetooth_provider", "persistent_provider", "pki_provider",
                  "server_properties")


# A plan says what to answer to one request; every key is optional:
#
# http_status     answer with this HTTP status and an empty body (440 also
#                 closes the request's channel)
# status          application status in STAT (default 0)
# data            DATA item: a string, or a JSON value sent as its text, e.g.
#                 {"result": false, "status": 306} for a refused "sign"
# challenge       CHAL item: true for the default challenge, or a JSON object;
#                 handshake replies carry the default unless this is false
# challenge_roles CHAL item naming the providers of these roles of the string
#                 table, in this order (a role not in the table is sent as is)
# items           {"SETP"|"DEID"|"PERS"|"PKI"|"CSR": text}, in that order
# protocol_version  version of a handshake reply (default: the agent's latest)
# counter         first counter of a handshake reply (default 7)
# ttl             "ttl:" text; null leaves the field out (default "3600")
# sid             "sid:" text of the reply
# tamper          "mac" (one bit of the MAC flipped); on data replies also
#                 "sid" (reply sid differs in its last character) or "counter"
#                 (reply repeats the request's counter)
# counter_step    reply counter = request counter + this (default 1)
# iv_length       length of the IV sent (default 16)
# seed_length     length of the encrypted server seed (default 32)
# compression     "gzip" (default) or "zlib"
# filler          bytes of zeros appended to the payload in an item "FILL"
# omit            list of field keys to leave out, e.g. ["mac:"]
# close           true: close the connection behind the reply without saying
#                 so, as a server does with a connection left idle
# cut             true: announce the whole reply but send only the first half
#                 of its body, then close the connection
# stall           seconds to hold the connection, saying nothing more, after
#                 the first half of the reply's body (as cut, then closes)
# delay           seconds to wait before replying, as a slow service does; the
#                 request is in the log while the reply waits
# drop            true: read the request, act on it, then close the connection
#                 without a single byte of reply


class Service:
    def __init__(self, values, strings, defaults=None):
        self.values = values
        self.strings = strings
        self.defaults = defaults or {}
        self.lock = threading.Lock()
        self.channels = {}
        self.plans = []
        self.log = []

    def next_plan(self):
        return self.plans.pop(0) if self.plans else None

    def challenge(self, roles=None):
        """A challenge for the providers of `roles`; by default every provider the
        agent has. No parameters."""
        providers, parameters, *lists = (self.strings[role] for role in CHALLENGE_ROLES)
        if roles is None:
            names = [text for role, text in self.strings.items()
                     if role.startswith("wmi_name_") or role in PROVIDER_ROLES]
        else:
            names = [self.strings.get(role, role) for role in roles]
        return {"id": "challenge-1", providers: names, parameters: {name: [] for name in lists}}

    def read_fingerprint(self, text):
        """The fingerprint as the service reads it: the root's name and, per item,
        the provider's name and its [key, value] pairs."""
        name, properties, children, key, value = (self.strings[role] for role in (
            "property_item_name", "property_item_properties", "property_item_children",
            "property_key", "property_value"))
        root = json.loads(text)
        return {"name": root[name],
                "items": [{"provider": item[name],
                           "properties": [[p[key], p[value]] for p in item.get(properties, [])]}
                          for item in root.get(children, [])]}

    def payload(self, plan, *, handshake):
        items = [("STAT", f"status:{plan.get('status', 0)}".encode())]
        challenge = plan.get("challenge", handshake)
        if "challenge_roles" in plan:
            challenge = self.challenge(plan["challenge_roles"])
        if challenge:
            body = self.challenge() if challenge is True else challenge
            items.append(("CHAL", json.dumps(body).encode()))
        if plan.get("data") is not None:
            data = plan.get("data")
            items.append(("DATA", (data if isinstance(data, str) else json.dumps(data)).encode()))
        for name in ("SETP", "DEID", "PERS", "PKI", "CSR"):
            if name in plan.get("items", {}):
                items.append((name, plan.get("items")[name].encode()))
        if plan.get("filler"):
            items.append((0x46494C4C, bytes(plan.get("filler"))))
        return sc.tlv_build(items)

    def authorization(self, header):
        if header is None:
            return "missing"
        expected = "Basic " + sc.b64(self.values.credential)
        return "valid" if header == expected else "invalid"

    def handle(self, endpoint, headers, body):
        """Returns (HTTP status, reply text, whether to close, whether to cut the reply
        short, seconds to wait before replying, whether to drop the reply, seconds to
        stall inside the reply) and records the request."""
        entry = {"endpoint": endpoint, "authorization": self.authorization(
            headers.get("Authorization")), "headers": dict(headers.items())}
        self.log.append(entry)
        plan = self.next_plan()
        try:
            text = body.decode("ascii")
            fields = dict(sc.parse_parameters(text))
            entry["fields"] = fields
            if "handshake:" in fields:
                entry["kind"] = "handshake"
                status, reply = self.handshake(entry, plan or {}, text)
            else:
                entry["kind"] = "data"
                if plan is None:
                    plan = self.defaults.get(endpoint, {})
                status, reply = self.data(entry, plan, text)
        except Exception as error:
            # Whatever the request got wrong, the agent hears an answer and the
            # test reads why in the log.
            entry["rejected"] = getattr(error, "reason", "format")
            entry["detail"] = str(error)
            # An unknown session is what an expired channel looks like to the
            # service: 440 tells the agent to start over with a handshake.
            status, reply = (440 if entry["rejected"] == "session" else 403), ""
        entry["reply_status"] = status
        plan = plan or {}
        return (status, reply, bool(plan.get("close")), bool(plan.get("cut")),
                float(plan.get("delay", 0)), bool(plan.get("drop")), float(plan.get("stall", 0)))

    def handshake(self, entry, plan, text):
        request = sc.open_handshake(self.values, text)
        entry.update(device_id=request["device_id"], label=request["label"],
                     protocol_version=request["protocol_version"],
                     latest_supported_version=request["latest_supported_version"])
        if plan.get("http_status"):
            return plan.get("http_status"), ""
        version = plan.get("protocol_version",
                           min(request["latest_supported_version"], sc.HIGHEST_VERSION))
        reply, channel = sc.make_handshake_reply(
            self.values, request["client_seed"], request["device_id"], version,
            plan.get("counter", 7), self.payload(plan, handshake=True),
            sid=plan.get("sid"), ttl=plan.get("ttl", "3600"),
            iv_length=plan.get("iv_length", 16), seed_length=plan.get("seed_length", 32),
            tamper=plan.get("tamper"), compression=plan.get("compression", "gzip"),
            omit=plan.get("omit", ()))
        entry["sid"] = channel.sid
        self.channels[channel.sid] = channel
        return 200, reply

    def data(self, entry, plan, text):
        channel, payload, facts = sc.open_data_request(self.channels, text)
        entry.update(facts, sid=channel.sid, device_id=channel.device_id)
        entry["items"] = [[tag, value.decode("utf-8", "replace")]
                          for tag, value in sc.tlv_parse(payload)]
        for tag, value in entry["items"]:
            if tag == "CHAL":
                try:
                    entry["fingerprint"] = self.read_fingerprint(value)
                except (ValueError, KeyError, TypeError, AttributeError) as error:
                    entry["fingerprint_error"] = str(error)
        if plan.get("http_status"):
            if plan.get("http_status") == 440:
                del self.channels[channel.sid]
            return plan.get("http_status"), ""
        tamper = plan.get("tamper")
        return 200, sc.make_data_reply(
            channel, self.payload(plan, handshake=False),
            counter_step=plan.get("counter_step", 0 if tamper == "counter" else 1), tamper=tamper,
            ttl=plan.get("ttl", "3600"), sid=plan.get("sid"),
            iv_length=plan.get("iv_length", 16), compression=plan.get("compression", "gzip"),
            omit=plan.get("omit", ()))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply goes out as two writes (head, then body); with Nagle's algorithm
    # the body would wait for the client's delayed acknowledgement, 40 ms a reply.
    disable_nagle_algorithm = True
    service = None  # set by main

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that never completes it cannot stall the accepting loop.
        self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):  # the control log replaces the access log
        pass

    def reply(self, status, text, content_type="text/plain", cut=False):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:len(data) // 2] if cut else data)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def do_GET(self):
        if self.path == "/control/log":
            with self.service.lock:
                text = json.dumps(self.service.log)
            return self.reply(200, text, "application/json")
        self.reply(404, "")

    def do_POST(self):
        body = self.body()
        if self.path == "/control/plan":
            with self.service.lock:
                self.service.plans = list(json.loads(body))
            return self.reply(200, "")
        endpoint = self.path[len(BASE):] if self.path.startswith(BASE) else None
        if endpoint not in ENDPOINTS:
            return self.reply(404, "")
        with self.service.lock:
            status, text, close, cut, delay, drop, stall = self.service.handle(
                endpoint, self.headers, body)
        # Outside the lock, so that the log and new plans stay reachable meanwhile.
        time.sleep(delay)
        cut = cut or stall > 0
        if not drop:
            self.reply(status, text, cut=cut)
        time.sleep(stall)
        self.close_connection = close or cut or drop


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        connection, address = self.socket.accept()
        return self.context.wrap_socket(connection, server_side=True,
                                        do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        # A client that drops the connection or fails the TLS handshake is a
        # case some tests provoke on purpose.
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError, socket.timeout)):
            super().handle_error(request, client_address)


def load_strings(path):
    """The plain texts of the agent's scrambled string table, by role."""
    return {entry["name"]: entry["text"] for entry in json.loads(path.read_text())["entries"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--strings", type=pathlib.Path,
                        default=ROOT / "resources" / "strings" / "scrambled.json")
    parser.add_argument("--defaults", type=pathlib.Path,
                        help="JSON object: endpoint -> plan for data requests without one")
    arguments = parser.parse_args()
    defaults = json.loads(arguments.defaults.read_text()) if arguments.defaults else {}

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(HERE / "tls_certificate.pem", HERE / "tls_key.pem")
    Handler.service = Service(sc.ServiceValues(), load_strings(arguments.strings), defaults)
    server = Server(context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # until the test closes its end
    # Not shutdown(): it waits for the serving loop's next poll, half a second.
    # The serving thread is a daemon and ends with the process.
    server.server_close()


if __name__ == "__main__":
    main()
