"""The device and network module routes over HTTP. Every route hands its module a
key/value batch; all but device registration need columns such a batch lacks, so they
answer their fixed "no <column>" error to any array. Registration answers a real device
record. Digests were taken with b3sum over the pre-images written next to them."""
import json

import harness

# path, the module error every JSON array gets (extend with further device/network routes)
ROUTES = [
    ("/api/v1/device/register", "device_id is required"),
    ("/api/v1/device/history", "no request_id"),
    ("/api/v1/device/mdm", "no secret_id"),
    ("/api/v1/net/https", "no request_id"),
    ("/api/v1/net/traffic", "no device_id"),
    ("/api/v1/circumvent/vpn", "no packet_id"),
    ("/api/v1/circumvent/doh", "no packet_id"),
    ("/api/v1/circumvent/extension", "no packet_id"),
    ("/api/v1/net/dns", "no packet_id"),
]

# Arrays without a "device_id" key, so registration refuses them like the others.
ARRAY_BODIES = [
    b"[]",
    b'[{"key":"a","value":"b"}]',
    b'[{"key":"request_id","value":"r1"},{"key":"url","value":"http://a.com"}]',
    b'[{"key":"Device_ID","value":"d1"}]',
    b"[1,null,[],\"x\"]",
]
NOT_ARRAYS = [b"{}", b'{"key":"device_id","value":"d1"}', b'"x"', b"5", b"null", b"true"]

DEVICE_KEYS = ["blake3_hash", "device_id", "enrolled_ts", "hostname", "ip_addr", "mac_addr", "mdm_platform",
               "os_type"]


def error_body(text):
    return json.dumps({"error": "Compute error: " + text}, separators=(",", ":")).encode()


def settings(*pairs):
    return json.dumps([{"key": k, "value": v} for k, v in pairs])


class DeviceRoutesTest(harness.ServerTestCase):
    def test_arrays_get_the_module_error(self):
        for path, error in ROUTES:
            for body in ARRAY_BODIES:
                with self.subTest(path=path, body=body):
                    r = harness.post(path, body)
                    self.assertEqual((r.status, r.body), (200, error_body(error)))
                    self.assertEqual(r.header("content-type"), "application/json")

    def test_bodies_that_are_not_arrays(self):
        for path, _ in ROUTES:
            for body in NOT_ARRAYS:
                with self.subTest(path=path, body=body):
                    r = harness.post(path, body)
                    self.assertEqual((r.status, r.body), (200, error_body("expected array")))

    def test_http_layer_rejections_come_first(self):
        for path, _ in ROUTES:
            with self.subTest(path=path):
                r = harness.post(path, b"[]", headers={"Content-Type": "text/plain"})
                self.assertEqual(r.status, 415)
                r = harness.post(path, b"[")
                self.assertEqual(r.status, 400)
                self.assertTrue(r.body.startswith(b"Failed to parse the request body as JSON: "), r.body)
                r = harness.get(path)
                self.assertEqual((r.status, r.body), (405, b""))

    def test_register_answers_one_device_record(self):
        cases = [
            # body, expected row
            (settings(("device_id", "d1"), ("os_type", "ios"), ("enrolled_ts", "5")),
             {"device_id": "d1", "hostname": None, "mac_addr": None, "ip_addr": None, "os_type": "ios",
              "mdm_platform": None, "enrolled_ts": 5,
              # b3sum of "d1||||ios||5"
              "blake3_hash": "03697792313f9574ea19822d09fe3379f397431e72200a31f0fe510eb21f9728"}),
            (settings(("device_id", "old"), ("hostname", "chromebook-07"), ("mac_addr", "AA:BB:CC:DD:EE:07"),
                      ("ip_addr", "10.1.2.3"), ("os_type", "chromeos"), ("mdm_platform", "google"),
                      ("enrolled_ts", "+0042"), ("device_id", "lab-7"), ("ignored", "x")),
             {"device_id": "lab-7", "hostname": "chromebook-07", "mac_addr": "AA:BB:CC:DD:EE:07",
              "ip_addr": "10.1.2.3", "os_type": "chromeos", "mdm_platform": "google", "enrolled_ts": 42,
              # b3sum of "lab-7|chromebook-07|AA:BB:CC:DD:EE:07|10.1.2.3|chromeos|google|42"
              "blake3_hash": "e861a8b6e99a884628743208490392b5d3f44ab27d10c9b94bc1323b14c076f0"}),
            # Elements that are not objects and members that are not strings: the key
            # "device_id" with no value registers the empty identifier.
            ('[1,{"key":5,"value":true},{"key":"device_id"}]',
             {"device_id": "", "hostname": None, "mac_addr": None, "ip_addr": None, "os_type": None,
              "mdm_platform": None, "enrolled_ts": None,
              # b3sum of "||||||"
              "blake3_hash": "0db595915a7fbc2345fa330539f208f316a252fa2b257fe782e53205cb48c265"}),
            # A non-string value is a present setting with the empty text; a time out of
            # range is no time.
            (settings(("device_id", "d"), ("hostname", 5), ("enrolled_ts", "18446744073709551616")),
             {"device_id": "d", "hostname": "", "mac_addr": None, "ip_addr": None, "os_type": None,
              "mdm_platform": None, "enrolled_ts": None,
              # b3sum of "d||||||": the empty host name hashes like an absent one
              "blake3_hash": "21b6e4089af168568f0c23f3cc074eb4b47e43ed48936c2adab92a84f2fc9144"}),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                r = harness.post("/api/v1/device/register", body)
                self.assertEqual(r.status, 200)
                rows = r.json()
                self.assertEqual(len(rows), 1, rows)
                self.assertEqual(list(rows[0]), DEVICE_KEYS)  # members in ascending order
                self.assertEqual(rows[0], expected)

    def test_register_keeps_the_largest_time_exact(self):
        r = harness.post("/api/v1/device/register",
                         settings(("device_id", "d"), ("enrolled_ts", "18446744073709551615")))
        self.assertIn(b'"enrolled_ts":18446744073709551615', r.body)


if __name__ == "__main__":
    harness.main()
