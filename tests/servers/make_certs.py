"""Makes the certificates of the TLS tests, fresh for every run:

    ca.pem           the test CA the client is told to trust
    server.pem       certificate and key for localhost, 127.0.0.1 and ::1, from ca.pem
    expired.pem      the same names, from ca.pem, valid until yesterday
    othername.pem    from ca.pem, for another host only (other.invalid)
    unknown.pem      the good names, from a CA nobody trusts, sent with that CA
    unknownleaf.pem  the same certificate sent alone
    unknown-ca.pem   that other CA (never given to the client)

Each server file holds the certificate, its key and (for unknown.pem) its
CA, as the servers want them in one PEM file.

    python3 make_certs.py DIRECTORY
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def make_ca(common):
    private = key()
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name(common))
        .issuer_name(name(common))
        .public_key(private.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(NOW - DAY)
        .not_valid_after(NOW + 30 * DAY)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(private.public_key()), critical=False)
        .sign(private, hashes.SHA256())
    )
    return private, certificate


def make_server(ca_key, ca_cert, common, names, addresses, before, after):
    private = key()
    alternatives = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name(common))
        .issuer_name(ca_cert.subject)
        .public_key(private.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(before)
        .not_valid_after(after)
        .add_extension(x509.SubjectAlternativeName(alternatives), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return private, certificate


def pem(certificate):
    return certificate.public_bytes(serialization.Encoding.PEM)


def pem_key(private):
    return private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    ca_key, ca_cert = make_ca("zeb32 test CA")
    other_key, other_cert = make_ca("zeb32 unknown CA")
    write(os.path.join(directory, "ca.pem"), pem(ca_cert))
    write(os.path.join(directory, "unknown-ca.pem"), pem(other_cert))
    good = (["localhost"], ["127.0.0.1", "::1"])
    servers = {
        "server.pem": (ca_key, ca_cert, good, NOW - DAY, NOW + 30 * DAY, False),
        "expired.pem": (ca_key, ca_cert, good, NOW - 30 * DAY, NOW - DAY, False),
        "othername.pem": (ca_key, ca_cert, (["other.invalid"], []), NOW - DAY, NOW + 30 * DAY, False),
        "unknown.pem": (other_key, other_cert, good, NOW - DAY, NOW + 30 * DAY, True),
    }
    for file, (issuer_key, issuer_cert, (names, addresses), before, after, chain) in servers.items():
        private, certificate = make_server(issuer_key, issuer_cert, names[0], names, addresses, before, after)
        data = pem(certificate) + pem_key(private)
        # The servers drop their rights after they read it; it must be
        # readable by the account they run as (pyftpdlib runs as it).
        write(os.path.join(directory, file), data + (pem(issuer_cert) if chain else b""), 0o644)
        if chain:
            write(os.path.join(directory, file.replace(".pem", "leaf.pem")), data, 0o644)


if __name__ == "__main__":
    main()
