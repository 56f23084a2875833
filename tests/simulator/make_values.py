#!/usr/bin/python3
"""Makes a new set of the values that the agent and the authentication service share.

Writes the shared values to resources/service/service.json (the agent's build
embeds them, the simulator reads them) and the service's secrets beside this
script: the channel's RSA private key and the TLS key and certificate whose
public-key digest the agent pins. Running it again replaces every value, so the
agent must be rebuilt afterwards.
"""

import datetime
import hashlib
import ipaddress
import json
import os
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
VALUES = ROOT / "resources" / "service" / "service.json"


def write_private_key(key, path):
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))


def public_key_der(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def make_tls_identity():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "authentication service")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=365 * 30))
        .add_extension(x509.SubjectAlternativeName([
            x509.DNSName("localhost"),
            x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
        ]), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, certificate


def main():
    channel_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    tls_key, tls_certificate = make_tls_identity()

    write_private_key(channel_key, HERE / "service_key.pem")
    write_private_key(tls_key, HERE / "tls_key.pem")
    (HERE / "tls_certificate.pem").write_bytes(
        tls_certificate.public_bytes(serialization.Encoding.PEM))

    values = {
        "server_key_id": "1",
        "server_public_key": public_key_der(channel_key).hex(),
        "encryption_key_mask": os.urandom(32).hex(),
        "mac_key_mask": os.urandom(32).hex(),
        "certificate_key_digest": hashlib.sha256(public_key_der(tls_key)).hexdigest(),
        "credential_piece_a": os.urandom(44).hex(),
        "credential_piece_b": os.urandom(44).hex(),
        "credential_key": os.urandom(10).hex(),
        # Names under the reserved ".example" resolve nowhere: a build made with
        # the test values can reach no real host.
        "api_host": "auth.tevrin.example",
        "update_default_host": "cdn.tevrin.example",
        "update_fallback_host": "download.tevrin.example",
    }
    VALUES.parent.mkdir(parents=True, exist_ok=True)
    VALUES.write_text(json.dumps(values, indent=2) + "\n")


if __name__ == "__main__":
    main()
