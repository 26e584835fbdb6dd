-- POSTs the JSON body of $BODY_FILE with the pairing token of $ORV_PAIR.
local f = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-ORV-Pair"] = os.getenv("ORV_PAIR")
