"""The service's half of the secure channel: reads what the agent sends and
writes what the service answers.

Written apart from the agent's own code, from the wire format alone, so that a
misreading in either half shows up as a failed exchange instead of passing on
both sides.
"""

import base64
import gzip
import hashlib
import hmac
import json
import os
import pathlib
import struct
import uuid
import zlib

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asymmetric_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
VALUES_PATH = ROOT / "resources" / "service" / "service.json"

TAGS = {
    "STAT": 0x53544154,
    "CHAL": 0x4348414C,
    "DATA": 0x44415441,
    "DEID": 0x44454944,
    "PERS": 0x50455253,
    "PKI": 0x00504B49,
    "CSR": 0x00435352,
    "SETP": 0x53455450,
}
TAG_NAMES = {number: name for name, number in TAGS.items()}

HIGHEST_VERSION = 5


class Rejected(Exception):
    """A request the service refuses; `reason` names the check that failed."""

    def __init__(self, reason, detail=""):
        super().__init__(f"{reason}: {detail}" if detail else reason)
        self.reason = reason


class ServiceValues:
    """The values shared with the agent, and the private keys that match them."""

    def __init__(self, values_path=VALUES_PATH, key_path=HERE / "service_key.pem",
                 tls_key_path=HERE / "tls_key.pem"):
        values = json.loads(pathlib.Path(values_path).read_text())
        self.key_id = values["server_key_id"]
        self.encryption_key_mask = bytes.fromhex(values["encryption_key_mask"])
        self.mac_key_mask = bytes.fromhex(values["mac_key_mask"])
        self.credential = make_credential(bytes.fromhex(values["credential_piece_a"]),
                                          bytes.fromhex(values["credential_piece_b"]),
                                          bytes.fromhex(values["credential_key"]))
        self.private_key = serialization.load_pem_private_key(
            pathlib.Path(key_path).read_bytes(), password=None)

        # A key pair or certificate that no longer matches the shared values would
        # make every exchange fail for a reason no test names: refuse to start.
        if public_der(self.private_key) != bytes.fromhex(values["server_public_key"]):
            raise ValueError("service_key.pem does not match server_public_key")
        tls_key = serialization.load_pem_private_key(pathlib.Path(tls_key_path).read_bytes(),
                                                     password=None)
        if hashlib.sha256(public_der(tls_key)).hexdigest() != values["certificate_key_digest"]:
            raise ValueError("tls_key.pem does not match certificate_key_digest")


def public_der(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def make_credential(piece_a, piece_b, key):
    """The agent's API credential: both pieces XOR a key that runs forward, then
    backward, then forward again over its length."""
    credential = bytearray()
    for i, (a, b) in enumerate(zip(piece_a, piece_b)):
        d = i % len(key)
        forward = (i // len(key)) % 2 == 0
        credential.append(a ^ b ^ (key[d] if forward else key[len(key) - 1 - d]))
    return bytes(credential)


# --- texts of fields ---------------------------------------------------------

def parse_parameters(text):
    """The (key, value) pairs of a "key:value;key:value" text, keys with colon."""
    pairs = []
    for field in text.split(";"):
        colon = field.find(":")
        if colon >= 0:
            pairs.append((field[:colon + 1], field[colon + 1:]))
    return pairs


def required(pairs, key):
    for name, value in pairs:
        if name == key:
            return value
    raise Rejected("format", f"missing {key}")


def join_parameters(pairs):
    return ";".join(name + value for name, value in pairs)


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text, field):
    try:
        return base64.b64decode(text, validate=True)
    except ValueError as error:
        raise Rejected("format", f"{field} is not Base64") from error


# --- TLV ---------------------------------------------------------------------

def tlv_build(items):
    """`items`: (tag name or number, bytes) in order."""
    out = bytearray()
    for tag, value in items:
        number = TAGS[tag] if isinstance(tag, str) else tag
        out += struct.pack(">II", number, len(value)) + value
    return bytes(out)


def tlv_parse(data):
    """The items of a stream the agent wrote; anything left over is an error."""
    items = []
    offset = 0
    while offset < len(data):
        if len(data) - offset < 8:
            raise Rejected("format", "truncated TLV header")
        tag, length = struct.unpack_from(">II", data, offset)
        offset += 8
        if length > len(data) - offset:
            raise Rejected("format", "TLV item runs past the end")
        items.append((TAG_NAMES.get(tag, f"0x{tag:08x}"), data[offset:offset + length]))
        offset += length
    return items


# --- ciphers -----------------------------------------------------------------

def aes_encrypt(key, iv, plain):
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(padder.update(plain) + padder.finalize()) + encryptor.finalize()


def aes_decrypt(key, iv, data):
    try:
        decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        padded = decryptor.update(data) + decryptor.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError as error:
        raise Rejected("decrypt", str(error)) from error


def mac(key, *texts):
    return hmac.new(key, "".join(texts).encode("ascii"), hashlib.sha256).digest()


def xor(left, right):
    return bytes(a ^ b for a, b in zip(left, right, strict=True))


def compress(data, kind="gzip"):
    if kind == "zlib":
        return zlib.compress(data)
    return gzip.compress(data)


# --- handshake ---------------------------------------------------------------

class Channel:
    """One open channel as the service keeps it, by session id."""

    def __init__(self, sid, version, counter, encryption_key, mac_key, device_id):
        self.sid = sid
        self.version = version
        self.counter = counter
        self.encryption_key = encryption_key
        self.mac_key = mac_key
        self.device_id = device_id


def open_handshake(values, body):
    """Reads a handshake request; returns its fields, the device id and the seed."""
    pairs = parse_parameters(body)
    ciphertext = unb64(required(pairs, "handshake:"), "handshake:")
    label = required(pairs, "label:")
    if label != values.key_id:
        raise Rejected("label", label)
    try:
        secret = values.private_key.decrypt(ciphertext, asymmetric_padding.OAEP(
            mgf=asymmetric_padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(),
            label=None))
    except ValueError as error:
        raise Rejected("handshake", "RSA decryption failed") from error
    device_text, bar, seed_text = secret.decode("ascii", "replace").partition("|")
    if not bar:
        raise Rejected("handshake", "secret without '|'")
    device_id = str(uuid.UUID(device_text))
    if device_id != device_text:
        raise Rejected("handshake", f"device id not canonical: {device_text}")
    client_seed = unb64(seed_text, "client seed")
    if len(client_seed) != 32:
        raise Rejected("handshake", f"client seed of {len(client_seed)} bytes")
    return {
        "pairs": pairs,
        "device_id": device_id,
        "client_seed": client_seed,
        "protocol_version": required(pairs, "protocolVersion:"),
        "latest_supported_version": int(required(pairs, "latestSupportedVersion:")),
        "label": label,
    }


def make_handshake_reply(values, client_seed, device_id, version, counter, payload, *,
                         sid=None, ttl="3600", iv_length=16, seed_length=32,
                         tamper=None, compression="gzip", omit=()):
    """Returns (reply text, channel). The options make replies the agent must refuse."""
    server_seed = os.urandom(32)
    iv = os.urandom(16)
    secret = xor(client_seed, server_seed)
    channel = Channel(sid if sid is not None else str(uuid.uuid4()), version, counter,
                      xor(secret, values.encryption_key_mask), xor(secret, values.mac_key_mask),
                      device_id)

    sent_seed = (server_seed * 2)[:seed_length]
    seed_text = b64(aes_encrypt(client_seed, iv, sent_seed))
    if version > 2:
        payload = compress(payload, compression)
    accept_text = b64(aes_encrypt(channel.encryption_key, iv, payload))
    zot_text = b64(aes_encrypt(channel.encryption_key, iv, f"counter:{counter}".encode()))
    iv_text = b64((iv * 2)[:iv_length])
    mac_value = mac(channel.mac_key, seed_text, accept_text, zot_text, iv_text, channel.sid,
                    str(version))
    if tamper == "mac":
        mac_value = bytes([mac_value[0] ^ 1]) + mac_value[1:]

    pairs = [("serverSeed:", seed_text), ("serverAcceptData:", accept_text),
             ("zotData:", zot_text), ("iv:", iv_text), ("sid:", channel.sid),
             ("protocolVersion:", str(version))]
    if ttl is not None and version >= 4:
        pairs.append(("ttl:", str(ttl)))
    pairs.append(("mac:", b64(mac_value)))
    return join_parameters([p for p in pairs if p[0] not in omit]), channel


# --- data --------------------------------------------------------------------

def open_data_request(channels, body):
    """Checks a data request against its channel; returns (channel, payload, counter).

    The MAC is checked before anything is decrypted, then the counter; the
    channel's counter moves only for a request that passed every check."""
    pairs = parse_parameters(body)
    transmit_text = required(pairs, "transmitData:")
    zot_text = required(pairs, "zotData:")
    iv_text = required(pairs, "iv:")
    sid = required(pairs, "sid:")
    mac_text = required(pairs, "mac:")
    channel = channels.get(sid)
    if channel is None:
        raise Rejected("session", sid)
    expected = mac(channel.mac_key, transmit_text, zot_text, iv_text, sid, str(channel.version))
    if not hmac.compare_digest(expected, unb64(mac_text, "mac:")):
        raise Rejected("mac")
    iv = unb64(iv_text, "iv:")
    if len(iv) != 16:
        raise Rejected("format", f"IV of {len(iv)} bytes")
    counter_text = aes_decrypt(channel.encryption_key, iv, unb64(zot_text, "zotData:"))
    if counter_text != f"counter:{channel.counter + 1}".encode():
        raise Rejected("counter", f"{counter_text!r} after {channel.counter}")
    payload = aes_decrypt(channel.encryption_key, iv, unb64(transmit_text, "transmitData:"))
    compressed = payload[:2] == b"\x1f\x8b"
    if channel.version >= 3:
        if not compressed:
            raise Rejected("format", "payload not gzip")
        payload = gzip.decompress(payload)
    channel.counter += 1
    return channel, payload, {"counter": channel.counter, "compressed": compressed}


def make_data_reply(channel, payload, *, counter_step=1, tamper=None, ttl="3600",
                    sid=None, iv_length=16, compression="gzip", omit=()):
    """The reply that carries the channel's next counter value."""
    channel.counter += counter_step
    iv = os.urandom(16)
    if channel.version > 2:
        payload = compress(payload, compression)
    transmit_text = b64(aes_encrypt(channel.encryption_key, iv, payload))
    zot_text = b64(aes_encrypt(channel.encryption_key, iv, f"counter:{channel.counter}".encode()))
    iv_text = b64((iv * 2)[:iv_length])
    sid_text = channel.sid if sid is None else sid
    if tamper == "sid":
        sid_text = sid_text[:-1] + ("0" if sid_text[-1:] != "0" else "1")
    mac_value = mac(channel.mac_key, transmit_text, zot_text, iv_text, sid_text,
                    str(channel.version))
    if tamper == "mac":
        mac_value = bytes([mac_value[0] ^ 1]) + mac_value[1:]
    pairs = [("transmitData:", transmit_text), ("zotData:", zot_text), ("iv:", iv_text),
             ("sid:", sid_text), ("protocolVersion:", str(channel.version))]
    if ttl is not None and channel.version >= 4:
        pairs.append(("ttl:", str(ttl)))
    pairs.append(("mac:", b64(mac_value)))
    return join_parameters([p for p in pairs if p[0] not in omit])
