"""The ticket and unblock-review routes seen from outside: intake answers a ticket; the
four that ask the local LLM need ticket columns that a key/value body lacks, so they
answer "no ticket_id" and the local LLM server never hears from them."""
import harness
from harness import Peer, get, post

LLM_PORT = 11434

INTAKE = "/api/v1/ai/ticket/receive"
LLM_ROUTES = ["/api/v1/ai/ticket/triage", "/api/v1/ai/ticket/resolve", "/api/v1/ai/ticket/escalate",
              "/api/v1/ai/unblock/review"]

NEW_TICKET = (b'[{"blake3_hash":"h1","body":"","category":null,"created_ts":1,"priority":"normal",'
              b'"status":"new","subject":"","submitter_id":null,"ticket_id":"t1"}]')
EXPECTED_ARRAY = b'{"error":"Compute error: expected array"}'


def ticket(submitter_id, subject, body):
    return ('[{"blake3_hash":"h1","body":%s,"category":null,"created_ts":1,"priority":"normal",'
            '"status":"new","subject":%s,"submitter_id":%s,"ticket_id":"t1"}]'
            % (body, subject, submitter_id)).encode()


class TicketIntakeTest(harness.ServerTestCase):
    def test_answers_one_new_ticket(self):
        cases = [
            (b"[]", NEW_TICKET),
            (b'[{"key":"subject","value":"Printer"},{"key":"body","value":"jammed \\"again\\""},'
             b'{"key":"submitter_id","value":"s7"}]',
             ticket('"s7"', '"Printer"', '"jammed \\"again\\""')),
            # A submitter key without a string value is present and empty; a later row wins.
            (b'[{"key":"submitter_id","value":5},{"key":"subject","value":"a"},{"key":"subject","value":"b"}]',
             ticket('""', '"b"', '""')),
            (b'[{"key":"submitter_id"}]', ticket('""', '""', '""')),
            # Keys are exact; the ticket's own columns cannot be set from outside.
            (b'[{"key":"Subject","value":"x"},{"key":"priority","value":"high"},'
             b'{"key":"ticket_id","value":"t9"},{"key":"category","value":"simple"}]', NEW_TICKET),
            (b'[1, "x", null, {"value":"v"}]', NEW_TICKET),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                r = post(INTAKE, body)
                self.assertEqual((r.status, r.header("content-type"), r.body),
                                 (200, "application/json", expected))

    def test_non_array_bodies_and_get(self):
        for body in [b"{}", b'{"subject":"x"}', b'"x"', b"null"]:
            with self.subTest(body=body):
                self.assertEqual(post(INTAKE, body).body, EXPECTED_ARRAY)
        r = get(INTAKE)
        self.assertEqual((r.status, r.header("allow"), r.body), (405, "POST", b""))


class LlmRoutesTest(harness.ServerTestCase):
    def test_key_value_bodies_lack_ticket_id_and_nothing_reaches_the_llm(self):
        no_ticket_id = b'{"error":"Compute error: no ticket_id"}'
        answer = b'{"response":"{\\"category\\":\\"simple\\",\\"verdict\\":\\"approve\\"}"}'
        with Peer(lambda req: (200, harness.JSON, answer), port=LLM_PORT) as llm:
            for path in LLM_ROUTES:
                for body in [b"[]", b'[{"key":"ticket_id","value":"t1"},{"key":"body","value":"https://a.b"}]',
                             NEW_TICKET]:
                    with self.subTest(path=path, body=body):
                        r = post(path, body)
                        self.assertEqual((r.status, r.header("content-type"), r.body),
                                         (200, "application/json", no_ticket_id))
                for body in [b"{}", b'{"ticket_id":"t1"}', b"3"]:
                    with self.subTest(path=path, body=body):
                        self.assertEqual(post(path, body).body, EXPECTED_ARRAY)
        self.assertEqual(llm.requests, [])

    def test_get_is_405(self):
        for path in LLM_ROUTES:
            with self.subTest(path=path):
                r = get(path)
                self.assertEqual((r.status, r.header("allow"), r.body), (405, "POST", b""))


if __name__ == "__main__":
    harness.main()
